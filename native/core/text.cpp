/*
 * Checks bytes against strict UTF-8 by their ranges and rewrites line ends, with no state kept
 * between calls.
 */
#include "core/text.hpp"

namespace kmp::core {

std::size_t utf8_sequence_length(const std::string &s, std::size_t i) {
  // Past the end a byte reads as 0, which is no continuation byte, so a sequence cut short gives
  // 0.
  auto byte = [&](std::size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  unsigned c = byte(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = byte(i + 1);
    // E0 before a byte below A0 would be an overlong form; ED before one above 9F, a surrogate.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = byte(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool is_utf8(const std::string &s) {
  for (std::size_t i = 0; i < s.size();) {
    if ((unsigned char)s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string universal_newlines(std::string text) {
  // "a\r\n\rb" becomes "a\n\nb": the pair yields one newline, the lone CR another.
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kmp::core
