#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(feeder, m) {
  m.doc() = "under construction";
}
