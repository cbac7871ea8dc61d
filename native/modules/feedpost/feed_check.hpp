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
inline void append_feeds(PyObject *list, PyObject *feeds) {
  bool is_list = PyList_Check(feeds);
  Py_ssize_t n = is_list ? PyList_GET_SIZE(feeds) : PyTuple_GET_SIZE(feeds);
  int rc = 0;
  if (n == 1) {
    rc = PyList_Append(list, is_list ? PyList_GET_ITEM(feeds, 0) : PyTuple_GET_ITEM(feeds, 0));
  } else if (n) {
    Py_ssize_t end = PyList_GET_SIZE(list);
    rc = PyList_SetSlice(list, end, end, feeds);
  }
  if (rc < 0) throw nb::python_error();
}

}  // namespace kmp
