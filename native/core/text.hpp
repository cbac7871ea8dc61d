// Bytes read as Python reads text: strict UTF-8, and the universal newlines of text mode.
#pragma once

#include <cstddef>
#include <string>

namespace kmp::core {

// Length of the valid UTF-8 sequence of two or more bytes at s[i] (as Python's strict decoder
// takes it: no surrogates, no overlong forms, nothing past U+10FFFF), or 0 when the bytes there
// are not one. An ASCII byte gives 0 as well: callers test for those first.
std::size_t utf8_sequence_length(const std::string &s, std::size_t i);

// Whether all of `s` is strict UTF-8.
bool is_utf8(const std::string &s);

// `text` with "\r\n" and a lone "\r" read as "\n", as Python's text mode reads a file.
std::string universal_newlines(std::string text);

}  // namespace kmp::core
