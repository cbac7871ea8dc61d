// The waiting of one HTTP post: its steps' outcomes, its time limits and its abort check. Shared
// by the name lookup, the connection and the request of core/http_client.cpp.
#pragma once

#include "core/http_client.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace kmp::core::http {

using Clock = std::chrono::steady_clock;
inline constexpr auto kAbortCheckInterval = std::chrono::milliseconds(100);
inline constexpr long kLongestWaitMs = 1000L * 1000 * 1000 * 1000;  // ~31 years: "no limit"

// The text of an errno value.
std::string errno_text(int err);

// PeerGone: the connection turned out closed or reset before any byte of an answer.
// Interrupted: the server spoke before the request was all sent (an early answer, or a close).
enum class Step { Done, PeerGone, Interrupted, TimedOut, Failed, Aborted };
enum class Phase { Lookup, Connect, Send, Answer };

inline Clock::time_point limit_after(Clock::time_point start, long ms) {
  return start + std::chrono::milliseconds(ms > 0 ? std::min(ms, kLongestWaitMs) : kLongestWaitMs);
}

// The time limits of one post and its abort check, consulted about every 100 ms of waiting. The
// connect limit covers the name lookup and the connect; the overall one, the whole post.
class Pacer {
 public:
  Pacer(long connect_ms, long total_ms, const AbortCheck &should_abort)
      : connect_ms_(connect_ms), total_ms_(total_ms), should_abort_(should_abort) {
    Clock::time_point now = Clock::now();
    connect_limit_ = limit_after(now, connect_ms);
    total_limit_ = limit_after(now, total_ms);
    next_check_ = now + kAbortCheckInterval;
  }

  // Before each wait: asks the abort check when it is due, then sees to the time limit. Done:
  // wait until `until` at most, then ask again.
  Step next_wait(Phase phase, const std::string &what, std::string &error,
                 Clock::time_point &until) {
    Clock::time_point now = Clock::now();
    if (should_abort_ && now >= next_check_) {
      if (should_abort_()) {
        error = "aborted while " + doing(phase, what);
        return Step::Aborted;
      }
      now = Clock::now();
      next_check_ = now + kAbortCheckInterval;
    }
    const Clock::time_point limit = phase <= Phase::Connect ? std::min(connect_limit_, total_limit_)
                                                            : total_limit_;
    if (now >= limit) {
      error = timed_out_text(phase, what);
      return Step::TimedOut;
    }
    until = should_abort_ ? std::min(limit, next_check_) : limit;
    return Step::Done;
  }

  // Waits until `fd` is ready for `events` (or has an error to report), the events that came in
  // `revents`; otherwise fails with the text of the time-out or the abort.
  Step wait(int fd, short events, Phase phase, const std::string &peer, std::string &error,
            short *revents = nullptr) {
    for (;;) {
      Clock::time_point until;
      Step step = next_wait(phase, peer, error, until);
      if (step != Step::Done) return step;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, (int)std::clamp<decltype(ms)>(ms, 0, decltype(ms){3600} * 1000));
      if (n > 0) {
        if (revents) *revents = p.revents;
        return Step::Done;
      }
      if (n < 0) {
        int err = errno;
        if (err != EINTR) {
          error = "waiting while " + doing(phase, peer) + " failed: " + errno_text(err);
          return Step::Failed;
        }
        interrupted();
      }
    }
  }

  // A system call was interrupted by a signal: its handler may want the post abandoned, so the
  // abort check is asked at the next wait.
  void interrupted() { next_check_ = Clock::now(); }

 private:
  static std::string doing(Phase phase, const std::string &what) {
    switch (phase) {
      case Phase::Lookup: return "looking up the host name '" + what + "'";
      case Phase::Connect: return "connecting to " + what;
      case Phase::Send: return "sending the request to " + what;
      case Phase::Answer: break;
    }
    return "waiting for the answer from " + what;
  }

  std::string timed_out_text(Phase phase, const std::string &what) const {
    if (phase <= Phase::Connect && connect_limit_ <= total_limit_)
      return doing(phase, what) + " timed out after " + std::to_string(connect_ms_) + " ms";
    return "timed out after " + std::to_string(total_ms_) + " ms while " + doing(phase, what);
  }

  long connect_ms_, total_ms_;
  const AbortCheck &should_abort_;
  Clock::time_point connect_limit_, total_limit_, next_check_;
};

}  // namespace kmp::core::http
