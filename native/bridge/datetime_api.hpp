// The datetime C API for the file that includes this header. Its table (PyDateTimeAPI) is a
// static of each translation unit that includes <datetime.h>, so each one imports its own: this
// is the one way they do it.
#pragma once

#include <nanobind/nanobind.h>

#include <datetime.h>

namespace kmp {
namespace {  // one copy per translation unit, each with its own table

// The table, imported on first use; raises nb::python_error when the datetime module cannot be.
inline const PyDateTime_CAPI &datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nanobind::python_error();
  }
  return *PyDateTimeAPI;
}

}  // namespace
}  // namespace kmp
