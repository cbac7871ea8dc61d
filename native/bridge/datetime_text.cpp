/*
 * Formats date-times as ASCII by writing digits straight into a stack buffer. Both text builders
 * share the writer for the 19 fixed characters, add their own tail behind it, then copy the bytes
 * into a new Python str.
 */
#include "bridge/datetime_text.hpp"

#include <cstring>

#include "bridge/datetime_api.hpp"
#include "bridge/py.hpp"

namespace kmp {
namespace {

// Fills from the right, so short values gain leading zeros and digits beyond the width are
// dropped: 7 at width 2 gives 07. No terminator is written.
void put_digits(char *out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void write_datetime_digits(PyObject *dt, char out[kDateTimeDigits]) {
  put_digits(out, static_cast<unsigned>(PyDateTime_GET_YEAR(dt)), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<unsigned>(PyDateTime_GET_MONTH(dt)), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<unsigned>(PyDateTime_GET_DAY(dt)), 2);
  out[10] = ' ';
  put_digits(out + 11, static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(dt)), 2);
  out[13] = ':';
  put_digits(out + 14, static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(dt)), 2);
  out[16] = ':';
  put_digits(out + 17, static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(dt)), 2);
}

namespace {

nb::str ascii_text(const char *buf, Py_ssize_t len) {
  auto text = checked<nb::str>(PyUnicode_New(len, 127));
  std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), buf, static_cast<size_t>(len));
  return text;
}

}  // namespace

nb::str datetime_seconds_text(nb::handle dt, const char *suffix) {
  char buf[64];
  write_datetime_digits(dt.ptr(), buf);
  size_t tail = std::strlen(suffix);
  // The buffer leaves 64 - 19 = 45 bytes for the suffix; a longer one is cut there.
  if (tail > sizeof(buf) - kDateTimeDigits) tail = sizeof(buf) - kDateTimeDigits;
  std::memcpy(buf + kDateTimeDigits, suffix, tail);
  return ascii_text(buf, kDateTimeDigits + static_cast<Py_ssize_t>(tail));
}

nb::str datetime_text(nb::handle value) {
  // PyDateTime_Check reads the imported table, so the import must come first.
  datetime_api();
  PyObject *obj = value.ptr();
  if (!PyDateTime_Check(obj)) return checked<nb::str>(PyObject_Str(obj));
  char buf[32];
  write_datetime_digits(obj, buf);
  Py_ssize_t len = kDateTimeDigits;
  auto micro = static_cast<unsigned>(PyDateTime_DATE_GET_MICROSECOND(obj));
  if (micro != 0) {
    buf[19] = '.';
    // Six digits keep the fraction's place value: 1500 microseconds become .001500.
    put_digits(buf + 20, micro, 6);
    len = 26;
  }
  return ascii_text(buf, len);
}

}  // namespace kmp
