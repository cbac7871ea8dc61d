#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(runenv, m) {
  m.doc() = "under construction";
}
