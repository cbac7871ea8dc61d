// Record pieces that are not templates: plot points and the date part of a host date-time.
#include "modules/feeder/feed_records.hpp"

#include "bridge/datetime_api.hpp"

namespace kmp::feeder {

// A plot point is sent unless it is NaN or equal to zero (0, 0.0, -0.0).
bool plot_point_kept(PyObject *value) {
  if (PyLong_Check(value)) {
    int zero = PyObject_RichCompareBool(value, interned.zero, Py_EQ);
    if (zero < 0) throw nb::python_error();
    return !zero;
  }
  double d;
  if (is_nan(value, &d)) return false;
  return d != 0.0;
}

// The date part of a host date-time: a datetime gives a plain date, a date is itself, anything
// else is asked for its date().
nb::object date_part(nb::handle value) {
  datetime_api();
  PyObject *v = value.ptr();
  if (PyDateTime_Check(v))
    return checked(
        PyDate_FromDate(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)));
  if (PyDate_Check(v)) return nb::borrow(value);
  return call_method(value, interned.date);
}

}  // namespace kmp::feeder
