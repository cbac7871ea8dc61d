#include "bridge/datetime_text.hpp"

#include <datetime.h>

#include <cstring>

namespace kmp {
namespace {

// The datetime C API table is per translation unit, so this file imports its own.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
}

void put_digits(char *out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

nb::str datetime_text(nb::handle value) {
  ensure_datetime_api();
  PyObject *obj = value.ptr();
  if (!PyDateTime_Check(obj)) {
    PyObject *text = PyObject_Str(obj);
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
  }
  char buf[32];
  put_digits(buf, static_cast<unsigned>(PyDateTime_GET_YEAR(obj)), 4);
  buf[4] = '-';
  put_digits(buf + 5, static_cast<unsigned>(PyDateTime_GET_MONTH(obj)), 2);
  buf[7] = '-';
  put_digits(buf + 8, static_cast<unsigned>(PyDateTime_GET_DAY(obj)), 2);
  buf[10] = ' ';
  put_digits(buf + 11, static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(obj)), 2);
  buf[13] = ':';
  put_digits(buf + 14, static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(obj)), 2);
  buf[16] = ':';
  put_digits(buf + 17, static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(obj)), 2);
  Py_ssize_t len = 19;
  unsigned micro = static_cast<unsigned>(PyDateTime_DATE_GET_MICROSECOND(obj));
  if (micro != 0) {
    buf[19] = '.';
    put_digits(buf + 20, micro, 6);
    len = 26;
  }
  PyObject *text = PyUnicode_New(len, 127);
  if (!text) throw nb::python_error();
  std::memcpy(PyUnicode_1BYTE_DATA(text), buf, static_cast<size_t>(len));
  return nb::steal<nb::str>(text);
}

}  // namespace kmp
