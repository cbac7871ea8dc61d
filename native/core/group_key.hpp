// The key of a feed group: 128 random bits as 32 lower-case hex digits, made when the group's
// form body is first built and sent with every POST of that group, so that a service can tell a
// group posted again from a new one.
#pragma once

#include <string>

namespace kmp::core {

// A new key. The bits come from the kernel at each call (getrandom, else /dev/urandom), so that
// no state is shared with a forked child; where neither gives them, the process id, the time
// and a sequence number make the key unique all the same.
std::string new_group_key();

// Whether `text` has the form of a key made here.
bool is_group_key(const std::string &text);

}  // namespace kmp::core
