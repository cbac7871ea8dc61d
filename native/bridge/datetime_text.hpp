// The text form of a date-time in a feed: "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the
// microseconds are not zero.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// The length of "YYYY-MM-DD HH:MM:SS".
constexpr Py_ssize_t kDateTimeDigits = 19;

// Writes "YYYY-MM-DD HH:MM:SS" of the datetime.datetime `dt` (a four-digit year, as
// "%Y-%m-%d %H:%M:%S" writes it for the years 1000 to 9999) into `out`. Cannot fail.
void write_datetime_digits(PyObject *dt, char out[kDateTimeDigits]);

// "YYYY-MM-DD HH:MM:SS" of the datetime.datetime `dt` followed by the ASCII `suffix`.
nb::str datetime_seconds_text(nb::handle dt, const char *suffix);

// The date-time text of `value` when it is a datetime.datetime (subclasses included); for any
// other object, str(value). Errors raise nb::python_error.
nb::str datetime_text(nb::handle value);

}  // namespace kmp
