#include "core/clock.hpp"

#include <cmath>
#include <ctime>

namespace kmp::core {

double wall_clock_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

namespace {

// The coarse clock never runs ahead of the exact one and lags it by less than its resolution (a
// scheduler tick), so a coarse reading well short of the interval settles the question.
constexpr double kCoarseMargin = 0.25;

bool coarse_clock_usable() {
  timespec res;
  if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return false;
  return res.tv_sec == 0 && res.tv_nsec <= 20000000;
}

}  // namespace

bool wall_clock_passed(double since, double interval) {
  static const bool coarse_ok = coarse_clock_usable();
  if (coarse_ok) {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0 &&
        (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9 - since <= interval - kCoarseMargin)
      return false;
  }
  return wall_clock_now() - since > interval;
}

long to_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (ms > 1e9) return 1000000000L;
  return ms < 1.0 ? 1L : (long)ms;
}

}  // namespace kmp::core
