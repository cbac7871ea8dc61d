#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(conf, m) {
  m.doc() = "under construction";
}
