// The settlement's arrays of daily returns (float64 arrays, one slot per trading date) and the
// search of the trading calendar for a date's slot.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp::feeder {

namespace nb = nanobind;

// The float a returns slot receives, when the value converts exactly as the array's own store
// would convert it; other values are stored through the array's item assignment.
bool plain_number(PyObject *value, double *out);

void store_slot(nb::handle array, Py_ssize_t index, nb::handle value, bool have_double,
                double as_double);

nb::object leading_slots(nb::handle array, Py_ssize_t index);

// numpy.zeros(size): a new float64 array of `size` slots holding 0.0.
nb::object numpy_zeros(Py_ssize_t size);

// A new float64 array of `size` slots holding the values of `array` first and 0.0 after them.
nb::object grown(nb::handle array, Py_ssize_t size);

// A position in the trading calendar. A sorted search gives at most the calendar's length (a
// date past its end); anything beyond is refused before it can size an array.
Py_ssize_t calendar_position(nb::handle value, Py_ssize_t calendar_length);

// The unit of a NumPy datetime64 array ("D", "ns", "2h"), or None for any other calendar.
// Searching such an array with a datetime.date makes NumPy convert the key on every call, which
// costs more than all the rest of a settlement; a key already in the array's unit does not.
nb::object datetime64_unit(nb::handle calendar);

// The trading date as a datetime64 in the calendar's unit.
nb::object datetime64_key(nb::handle trading_date, nb::handle unit);

}  // namespace kmp::feeder
