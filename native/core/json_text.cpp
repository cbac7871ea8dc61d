/*
 * Appends JSON scalars to a string by growing it first, so that the inline writers can fill the
 * new room in place.
 */
#include "core/json_text.hpp"

namespace kmp::core {

void append_float_text(std::string &out, double v) {
  size_t n = out.size();
  out.resize(n + kFloatTextRoom);
  // Cuts the unused room: "1.0" keeps 3 of the 32 bytes.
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
