// Wall-clock time stamps in a named time zone, from the system's tz database.
#pragma once

#include <chrono>
#include <string>

namespace kmp::core {

using SysSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// `instant` (taken in zone `from_zone`) as local time of `to_zone`, "%Y-%m-%d %H:%M:%S".
// Throws std::runtime_error when a zone is unknown to the tz database.
std::string zone_time_stamp(SysSeconds instant, const std::string &from_zone,
                            const std::string &to_zone);

// The current instant, truncated to whole seconds.
SysSeconds now_seconds();

}  // namespace kmp::core
