// The text form of a date-time in a feed: "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the
// microseconds are not zero.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// The date-time text of `value` when it is a datetime.datetime (subclasses included); for any
// other object, str(value). Errors raise nb::python_error.
nb::str datetime_text(nb::handle value);

}  // namespace kmp
