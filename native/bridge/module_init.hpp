// What every extension module of the mod does first when it is initialised.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// Gives the module its docstring. nanobind's report of its objects still alive when the
// interpreter ends (leak warnings) is kept in the development and sanitizer builds
// (KMP_LEAK_WARNINGS, set with the test hooks), where the suite must end with none; a wheel for
// users is built without it, so that a host that ends with a module's objects still referenced
// somewhere prints nothing of ours.
inline void begin_module(nb::module_ &m, const char *doc) {
#ifndef KMP_LEAK_WARNINGS
  nb::set_leak_warnings(false);
#endif
  m.doc() = doc;
}

}  // namespace kmp
