/*
 * Encodes form text in one pass, looking each byte up in a table built at compile time and writing
 * straight into a string enlarged beforehand.
 */
#include "core/form_encode.hpp"

#include <array>

namespace kmp::core {

namespace {

// 0: escape; otherwise the byte to write.
constexpr std::array<char, 256> make_table() {
  std::array<char, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = (char)c;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = (char)c;
  for (int c = '0'; c <= '9'; ++c) t[c] = (char)c;
  t['-'] = '-';
  t['.'] = '.';
  t['_'] = '_';
  t['~'] = '~';
  t[' '] = '+';
  return t;
}

constexpr std::array<char, 256> kKeep = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void append_form_component(std::string &out, std::string_view text) {
  size_t pos = out.size();
  out.resize(pos + text.size() * 3);  // the most it can grow; trimmed below
  char *p = &out[pos];
  char *start = p;
  // Unsigned, so that bytes from 0x80 up index the table's upper half instead of going negative.
  for (unsigned char c : text) {
    char k = kKeep[c];
    if (k) {
      *p++ = k;
    } else {
      p[0] = '%';
      p[1] = kHex[c >> 4];
      p[2] = kHex[c & 0xF];
      p += 3;
    }
  }
  // For "a b&" the string grew by 12, but "a+b%26" fills only 6.
  out.resize(pos + (size_t)(p - start));
}

}  // namespace kmp::core
