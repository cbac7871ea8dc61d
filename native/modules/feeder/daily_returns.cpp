// The settlement's arrays of daily returns and the trading calendar's search.
#include "modules/feeder/daily_returns.hpp"

#include <cstring>
#include <string>

#include "bridge/errors.hpp"
#include "bridge/py.hpp"
#include "modules/feeder/feeder_names.hpp"

namespace kmp::feeder {

namespace {

// Writes into the slot of a one-dimensional float64 buffer; false when the array offers none.
bool store_in_buffer(PyObject *array, Py_ssize_t index, double value) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return false;
  }
  const char *format = view.format ? view.format : "B";
  bool native_double = std::strcmp(format, "d") == 0 || std::strcmp(format, "=d") == 0 ||
                       std::strcmp(format, "@d") == 0;
  bool fits = view.ndim == 1 && view.itemsize == sizeof(double) && native_double && index >= 0 &&
              index < view.shape[0];
  if (fits) {
    char *slot = static_cast<char *>(view.buf) + index * view.strides[0];
    std::memcpy(slot, &value, sizeof(double));
  }
  PyBuffer_Release(&view);
  return fits;
}

// slice(0, stop)
nb::object slice_to(Py_ssize_t stop) {
  nb::object end = checked(PyLong_FromSsize_t(stop));
  return checked(PySlice_New(interned.zero, end.ptr(), nullptr));
}

}  // namespace

// The float a returns slot receives, when the value converts exactly as the array's own store
// would convert it; other values are stored through the array's item assignment.
bool plain_number(PyObject *value, double *out) {
  if (PyFloat_Check(value)) {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (PyLong_Check(value)) {
    *out = PyLong_AsDouble(value);
    if (*out == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return true;
  }
  return false;
}

void store_slot(nb::handle array, Py_ssize_t index, nb::handle value, bool have_double,
                double as_double) {
  if (have_double && store_in_buffer(array.ptr(), index, as_double)) return;
  nb::object key = checked(PyLong_FromSsize_t(index));
  if (PyObject_SetItem(array.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object leading_slots(nb::handle array, Py_ssize_t index) {
  nb::object slice = slice_to(index + 1);
  return checked(PyObject_GetItem(array.ptr(), slice.ptr()));
}

// numpy.zeros(size): a new float64 array of `size` slots holding 0.0.
nb::object numpy_zeros(Py_ssize_t size) {
  nb::object numpy = import_module(interned.numpy_module);
  nb::object length = checked(PyLong_FromSsize_t(size));
  return call_method(numpy, interned.zeros, length);
}

// A new float64 array of `size` slots holding the values of `array` first and 0.0 after them.
nb::object grown(nb::handle array, Py_ssize_t size) {
  Py_ssize_t old_size = PyObject_Length(array.ptr());
  if (old_size < 0) throw nb::python_error();
  nb::object fresh = numpy_zeros(size);
  nb::object slice = slice_to(old_size);
  if (PyObject_SetItem(fresh.ptr(), slice.ptr(), array.ptr()) < 0) throw nb::python_error();
  return fresh;
}

// A position in the trading calendar. A sorted search gives at most the calendar's length (a
// date past its end); anything beyond is refused before it can size an array.
Py_ssize_t calendar_position(nb::handle value, Py_ssize_t calendar_length) {
  nb::object index = checked(PyNumber_Index(value.ptr()));
  // Clipped rather than overflowing: a huge position is refused below like any other too large.
  Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);
  if (i == -1 && PyErr_Occurred()) throw nb::python_error();
  if (i < 0) kmp::raise_python(PyExc_ValueError, "the trading calendar gave a negative position");
  // The second bound keeps `i + 1` array slots within what an allocation can ever ask for.
  if (i > calendar_length || i >= PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(double)) {
    std::string text = "the trading calendar gave position " + kmp::short_repr(index.ptr(), 40) +
                       ", past its end (" + std::to_string(calendar_length) + " dates)";
    kmp::raise_python(PyExc_ValueError, text.c_str());
  }
  return i;
}

// The unit of a NumPy datetime64 array ("D", "ns", "2h"), or None for any other calendar.
// Searching such an array with a datetime.date makes NumPy convert the key on every call, which
// costs more than all the rest of a settlement; a key already in the array's unit does not.
nb::object datetime64_unit(nb::handle calendar) {
  nb::object numpy = import_module(interned.numpy_module);
  nb::object ndarray = get_attr(numpy, interned.ndarray);
  int is_array = PyObject_IsInstance(calendar.ptr(), ndarray.ptr());
  if (is_array < 0) throw nb::python_error();
  if (!is_array) return nb::none();
  nb::object dtype = get_attr(calendar, interned.dtype);
  nb::object kind = get_attr(dtype, interned.kind);
  if (!PyUnicode_Check(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "M") != 0)
    return nb::none();
  nb::object data = call_method(numpy, interned.datetime_data, dtype);
  if (!PyTuple_Check(data.ptr()) || PyTuple_GET_SIZE(data.ptr()) != 2) return nb::none();
  PyObject *unit = PyTuple_GET_ITEM(data.ptr(), 0);
  long count = PyLong_AsLong(PyTuple_GET_ITEM(data.ptr(), 1));
  if (count == -1 && PyErr_Occurred()) throw nb::python_error();
  if (!PyUnicode_Check(unit) || PyUnicode_CompareWithASCIIString(unit, "generic") == 0)
    return nb::none();
  if (count == 1) return nb::borrow(unit);
  return checked(PyUnicode_FromFormat("%ld%U", count, unit));
}

// The trading date as a datetime64 in the calendar's unit.
nb::object datetime64_key(nb::handle trading_date, nb::handle unit) {
  nb::object numpy = import_module(interned.numpy_module);
  return call_method(numpy, interned.datetime64, trading_date, unit);
}

}  // namespace kmp::feeder
