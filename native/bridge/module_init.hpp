// What every extension module of the mod does first when it is initialised.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// Gives the module its docstring and turns nanobind's leak warnings off: the mod's objects live
// until the process ends, held by the host's environment and loggers, and some are still alive
// when the interpreter tears the modules down, which is not a leak.
inline void begin_module(nb::module_ &m, const char *doc) {
  nb::set_leak_warnings(false);
  m.doc() = doc;
}

}  // namespace kmp
