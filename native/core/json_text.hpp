// The text of JSON scalars: floats as Python's repr writes them and strings escaped to plain
// ASCII as json.dumps writes them. Writers call these with room reserved ahead; the pieces are
// inline, since they run for every float and every character of every feed.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace kmp::core {

// The most a float's text takes: "-2.2250738585072014e-308" and the like.
constexpr size_t kFloatTextRoom = 32;

// Writes Python's repr of `v` at `p` (shortest round-trip digits, always with a point or an
// exponent: "1.0", "1e+16", "0.0001", "1e-05"), or NaN / Infinity / -Infinity; returns the end.
// Always inlined (the compiler would not, for its size): trade and position feeds are mostly
// floats, and the call costs several percent of their serialisation.
[[gnu::always_inline]] inline char *put_float_text(char *p, double v) {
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

// Appends the float text of `v` to `out`.
void append_float_text(std::string &out, double v);

inline constexpr char kHexDigits[] = "0123456789abcdef";

// A code point that stands for itself in a JSON string of plain ASCII.
inline bool plain_json_ascii(unsigned c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// The room code point `c` takes in a JSON string: itself, a short escape (\n ...), one \u
// escape, or two for a code point beyond the BMP (a surrogate pair).
inline size_t json_escaped_size(unsigned c) {
  if (plain_json_ascii(c)) return 1;
  switch (c) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f': return 2;
    default: return c >= 0x10000 ? 12 : 6;
  }
}

// The most room one code unit of `Char` takes escaped.
template <typename Char>
constexpr size_t kWidestJsonEscape = sizeof(Char) == 4 ? 12 : 6;

inline char *put_u_escape(char *p, unsigned c) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHexDigits[(c >> 12) & 0xF];
  p[3] = kHexDigits[(c >> 8) & 0xF];
  p[4] = kHexDigits[(c >> 4) & 0xF];
  p[5] = kHexDigits[c & 0xF];
  return p + 6;
}

// Writes the escape of a code point that is not plain (see plain_json_ascii); lone surrogates
// are \u escapes of themselves.
inline char *put_json_escape(char *p, unsigned c) {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  if (short_form) {
    p[0] = '\\';
    p[1] = short_form;
    return p + 2;
  }
  if (c >= 0x10000) {
    unsigned v = c - 0x10000;
    p = put_u_escape(p, 0xD800 | (v >> 10));
    return put_u_escape(p, 0xDC00 | (v & 0x3FF));
  }
  return put_u_escape(p, c);
}

// Writes the code points s[0..n) escaped, without quotes, at `p` (room: json_escaped_size of
// each, at most n * kWidestJsonEscape<Char>); returns the end.
template <typename Char>
inline char *put_json_escaped(char *p, const Char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned c = s[i];
    if (plain_json_ascii(c))
      *p++ = (char)c;
    else
      p = put_json_escape(p, c);
  }
  return p;
}

// Appends the JSON string (quoted) of the code points s[0..n) to `out`.
void append_json_string(std::string &out, const char32_t *s, size_t n);

}  // namespace kmp::core
