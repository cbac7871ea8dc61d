#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kmp::core {

char *put_float_text(char *p, double v) {
  if (std::isnan(v)) return (char *)std::memcpy(p, "NaN", 3) + 3;
  if (std::isinf(v)) {
    if (v > 0) return (char *)std::memcpy(p, "Infinity", 8) + 8;
    return (char *)std::memcpy(p, "-Infinity", 9) + 9;
  }
  // Shortest round-trip digits, then laid out as float.__repr__ lays them out.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char *q = buf;
  const char *end = r.ptr;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  char digits[24];
  int nd = 0;
  while (q < end && *q != 'e') {
    if (*q != '.') digits[nd++] = *q;
    ++q;
  }
  int exp10 = 0;
  if (q < end) std::from_chars(q + 1 + (q[1] == '+'), end, exp10);
  int decpt = exp10 + 1;  // digits are 0.d1d2... * 10^decpt
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -decpt; ++i) *p++ = '0';
      std::memcpy(p, digits, (size_t)nd);
      return p + nd;
    }
    if (decpt >= nd) {
      std::memcpy(p, digits, (size_t)nd);
      p += nd;
      for (int i = nd; i < decpt; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
      return p;
    }
    std::memcpy(p, digits, (size_t)decpt);
    p += decpt;
    *p++ = '.';
    std::memcpy(p, digits + decpt, (size_t)(nd - decpt));
    return p + (nd - decpt);
  }
  *p++ = digits[0];
  if (nd > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, (size_t)(nd - 1));
    p += nd - 1;
  }
  int e = decpt - 1;
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e < 10) *p++ = '0';
  return std::to_chars(p, p + 4, e).ptr;
}

void append_float_text(std::string &out, double v) {
  size_t n = out.size();
  out.resize(n + kFloatTextRoom);
  out.resize((size_t)(put_float_text(&out[n], v) - out.data()));
}

void append_json_string(std::string &out, const char32_t *s, size_t n) {
  size_t start = out.size();
  size_t size = 2;
  for (size_t i = 0; i < n; ++i) size += json_escaped_size(s[i]);
  out.resize(start + size);
  char *p = &out[start];
  *p++ = '"';
  p = put_json_escaped(p, s, n);
  *p = '"';
}

}  // namespace kmp::core
