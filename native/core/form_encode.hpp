// application/x-www-form-urlencoded text.
#pragma once

#include <string>
#include <string_view>

namespace kmp::core {

// Appends `text` (UTF-8 bytes) percent-encoded as a form name or value: A-Z a-z 0-9 - . _ ~ kept,
// a blank as '+', every other byte as %XX.
void append_form_component(std::string &out, std::string_view text);

}  // namespace kmp::core
