// When a writer tries again after a failed POST: 1 s after the failure, then 2, 4, 8 ... s after
// each further failure, at most 30 s apart. An answered POST ends the back-off.
#pragma once

#include <algorithm>
#include <chrono>

namespace kmp::core {

struct RetryBackoff {
  using Clock = std::chrono::steady_clock;
  static constexpr double kFirstDelay = 1.0;  // seconds
  static constexpr double kMaxDelay = 30.0;

  double delay = 0.0;  // seconds until the next try was due after the last failure; 0: none
  Clock::time_point due_at{};

  bool backing_off() const { return delay > 0.0; }

  // Whether a flush that a write finds due may post now. Reads the clock only while backing off.
  bool due() const { return delay == 0.0 || Clock::now() >= due_at; }

  void failed() {
    delay = delay == 0.0 ? kFirstDelay : std::min(delay * 2.0, kMaxDelay);
    due_at = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
  }

  void succeeded() { delay = 0.0; }
};

}  // namespace kmp::core
