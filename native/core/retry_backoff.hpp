// When a writer tries again after a failed POST: 1 s after the failure, then 2, 4, 8 ... s after
// each further failure, at most 30 s apart. An answered POST ends the back-off. Times are seconds
// of a monotonic clock that the caller reads, so that the schedule can be tested without waiting.
#pragma once

#include <algorithm>

namespace kmp::core {

struct RetryBackoff {
  static constexpr double kFirstDelay = 1.0;  // seconds
  static constexpr double kMaxDelay = 30.0;

  double delay = 0.0;   // seconds until the next try was due after the last failure; 0: none
  double due_at = 0.0;  // when that try is due

  bool backing_off() const { return delay > 0.0; }

  // Whether a flush that a write finds due may post at `now`.
  bool due(double now) const { return delay == 0.0 || now >= due_at; }

  void failed(double now) {
    delay = delay == 0.0 ? kFirstDelay : std::min(delay * 2.0, kMaxDelay);
    due_at = now + delay;
  }

  void succeeded() { delay = 0.0; }
};

}  // namespace kmp::core
