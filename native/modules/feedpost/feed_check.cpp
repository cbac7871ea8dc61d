#include "modules/feedpost/feed_check.hpp"

#include "bridge/errors.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/py.hpp"

#include <algorithm>
#include <string>

namespace kmp {

namespace {

std::string key_text(nb::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (s) return std::string(s, (size_t)n);
    PyErr_Clear();
  }
  return short_repr(key.ptr());
}

// Both objects are owned here: the reprs below run Python code, which may drop every other
// reference to them.
[[noreturn]] void refuse(nb::handle key_, const std::string &what, nb::handle value_) {
  nb::object key = nb::borrow(key_);
  nb::object value = nb::borrow(value_);
  std::string msg = key_text(key);
  msg += ": ";
  msg += what;
  msg += ", not ";
  msg += Py_TYPE(value.ptr())->tp_name;
  msg += ": ";
  msg += short_repr(value.ptr());
  raise_python(PyExc_TypeError, msg);
}

// Ints whose decimal text Python refuses to produce (sys.get_int_max_str_digits()) are refused
// here, so that the flush can always write them.
bool int_writable(PyObject *v) {
#if PY_VERSION_HEX < 0x030C0000
  // Python never refuses fewer than 640 digits; 70 internal digits of 30 bits stay below that.
  Py_ssize_t size = Py_SIZE(v);
  if (size <= 70 && size >= -70) return true;
#endif
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (!overflow) {
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return true;
  }
  PyObject *text = PyLong_Type.tp_repr(v);
  if (text) {
    Py_DECREF(text);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return false;
  }
  throw nb::python_error();
}

constexpr const char *kValueRule =
    "a feed value must be None, bool, int, float, str or a NumPy number";

// Runs no Python code unless it refuses, so nothing can change `feed` under it.
void check_value(nb::handle key, PyObject *v) {
  PyTypeObject *t = Py_TYPE(v);
  if (t == &PyFloat_Type || t == &PyUnicode_Type || v == Py_None || t == &PyBool_Type) return;
  if (PyLong_Check(v)) {
    if (!int_writable(v)) refuse(key, "an int must have fewer digits than Python will print", v);
    return;
  }
  if (PyFloat_Check(v) || PyUnicode_Check(v)) return;
  switch (numpy_scalar(t)) {
    case NumpyScalar::none: refuse(key, kValueRule, v);
    case NumpyScalar::floating:
      if (!numpy_float_fits_double(v))
        refuse(key, "a NumPy float must have a value that a double holds exactly", v);
      return;
    default: return;
  }
}

// Calls `f(item)` for each item (borrowed) of a list or tuple, the size and item read afresh at
// each step; false when `sequence` is neither.
template <typename F>
bool for_each_element(PyObject *sequence, F &&f) {
  if (PyList_Check(sequence)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) f(PyList_GET_ITEM(sequence, i));
    return true;
  }
  if (PyTuple_Check(sequence)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) f(PyTuple_GET_ITEM(sequence, i));
    return true;
  }
  return false;
}

void check_feed(nb::handle key, PyObject *feed) {
  if (!for_each_element(feed, [&](PyObject *value) { check_value(key, value); }))
    refuse(key, "a feed must be a list or tuple of values", feed);
}

}  // namespace

void check_feeds(nb::handle key, nb::handle arr) {
  if (!for_each_element(arr.ptr(), [&](PyObject *feed) { check_feed(key, feed); }))
    refuse(key, "arr must be a list or tuple of feeds", arr.ptr());
}

// The items of `list` as a new tuple. The tuple is made first and filled without any allocation
// in between: a collection that the allocation runs (and the Python code it may call) can neither
// see a half-filled tuple nor change the list under the copy.
nb::object items_of(PyObject *list, Py_ssize_t limit) {
  for (;;) {
    Py_ssize_t n = std::min(PyList_GET_SIZE(list), limit);
    nb::object t = checked(PyTuple_New(n));
    if (std::min(PyList_GET_SIZE(list), limit) != n)
      continue;  // changed by code the allocation ran
    PyObject **src = ((PyListObject *)list)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_INCREF(src[i]);
      PyTuple_SET_ITEM(t.ptr(), i, src[i]);
    }
    return t;
  }
}

nb::object feeds_of(nb::handle arr) {
  if (PyTuple_Check(arr.ptr())) return nb::borrow(arr);
  return items_of(arr.ptr());
}

}  // namespace kmp
