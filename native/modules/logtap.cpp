#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(logtap, m) {
  m.doc() = "under construction";
}
