// What `write` accepts: feeds that JSON can carry, taken as they are when checked.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// Refuses (TypeError naming the kind `key` and the value) anything but a list or tuple of feeds,
// each a list or tuple of None, bool, int, float, str or NumPy numbers that a double or an int
// holds exactly. Runs no Python code unless it refuses.
void check_feeds(nb::handle key, nb::handle arr);

// The items of `list` (at most `limit`, from the front) as a new tuple, made without any chance
// for Python code to see it half filled or to change the list under the copy.
nb::object items_of(PyObject *list, Py_ssize_t limit = PY_SSIZE_T_MAX);

// `arr` (a list or tuple) as it is now, held so that nothing added later is taken.
nb::object feeds_of(nb::handle arr);

// Appends the feeds of `feeds` (a list or tuple) to `list`; runs no Python code.
void append_feeds(PyObject *list, PyObject *feeds);

}  // namespace kmp
