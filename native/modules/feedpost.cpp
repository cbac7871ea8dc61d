#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(feedpost, m) {
  m.doc() = "under construction";
}
