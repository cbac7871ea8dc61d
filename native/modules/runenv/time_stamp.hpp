// Time stamps of the run records: an instant as the wall-clock time of a named zone, with the
// zone rules of Python's zoneinfo (the system's database, else the tzdata package).
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// The instant `seconds` (whole seconds since the epoch, in zone `from_zone`) as the local time
// of `to_zone`, "%Y-%m-%d %H:%M:%S" with a four-digit year. Both zones are looked up, so an
// unknown name is zoneinfo.ZoneInfoNotFoundError rather than silently UTC; a local time past
// the year 9999 is ValueError.
nb::str zone_time_stamp(long long seconds, const char *from_zone, const char *to_zone);

}  // namespace kmp
