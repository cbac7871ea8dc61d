// The wall clock: time stamps in a named time zone (from the system's tz database), the
// current time, and time-outs.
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

// Seconds since the epoch, with fractions, as Python's time.time() gives them.
double wall_clock_now();

// Whether more than `interval` seconds have passed since `since` (epoch seconds) by the wall
// clock. Asks the cheap coarse clock first and the exact one only near the boundary.
bool wall_clock_passed(double since, double interval);

// Milliseconds of a time-out given in seconds, as a POST takes them (at least 1, at most 1e9).
long to_ms(double seconds);

}  // namespace kmp::core
