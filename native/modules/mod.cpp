#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(mod, m) {
  m.doc() = "under construction";
}
