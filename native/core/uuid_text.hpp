// Version-1 (time- and node-based) UUIDs in their text form.
#pragma once

#include <string>

namespace kmp::core {

// 36 characters: lower-case hexadecimal in groups of 8-4-4-4-12 joined by hyphens.
std::string new_uuid1_text();

}  // namespace kmp::core
