// The wall clock and time-outs.
#pragma once

namespace kmp::core {

// Seconds since the epoch, with fractions, as Python's time.time() gives them.
double wall_clock_now();

// Whether more than `interval` seconds have passed since `since` (epoch seconds) by the wall
// clock. Asks the cheap coarse clock first and the exact one only near the boundary.
bool wall_clock_passed(double since, double interval);

// Milliseconds of a time-out given in seconds, as a POST takes them (at least 1, at most 1e9).
long to_ms(double seconds);

}  // namespace kmp::core
