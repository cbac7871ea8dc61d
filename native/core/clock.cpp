#include "core/clock.hpp"

#include <date/date.h>
#include <date/tz.h>

namespace kmp::core {

std::string zone_time_stamp(SysSeconds instant, const std::string &from_zone,
                            const std::string &to_zone) {
  // Both zones are looked up so that an unknown name fails loudly rather than silently meaning UTC.
  date::zoned_seconds from{date::locate_zone(from_zone), instant};
  date::zoned_seconds to{date::locate_zone(to_zone), from};
  return date::format("%Y-%m-%d %H:%M:%S", to.get_local_time());
}

SysSeconds now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace kmp::core
