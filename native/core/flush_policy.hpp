// When the feed writer posts what it queued: the decision only. The counters it reads stay with
// the writer (they may hold any int a caller set), so they come in as objects that answer
// at_least(n) and equals(n), asked in this order and only as far as the answer needs them.
#pragma once

#include "core/retry_backoff.hpp"

namespace kmp::core {

struct FlushPolicy {
  static constexpr long long kThreshold = 100;  // queued writes that make a flush due
  static constexpr double kInterval = 3.0;      // seconds since the last flush that make one due

  // The portfolio write at which a flush is due whatever the count and the time. The feeder writes
  // the portfolio feeds once per settlement and the counter is never reset, so this is one write
  // in the writer's life: the run's opening portfolio feeds reach the feed service early, without
  // waiting for the threshold or the interval. Exactly this count, not this count or more.
  static constexpr long long kPortfolioWriteThatFlushes = 2;

  // Whether a flush is due. `interval_passed(seconds)` tells whether that long has passed since
  // the last flush; `portfolio_counted` whether `portfolio_writes` already counts this write's
  // portfolio feed (false: asked before the write is counted, as it will answer once it is).
  // While backing off after a failed POST nothing is due: writes only queue.
  template <class IntervalPassed, class Counter>
  static bool due(const RetryBackoff &retry, IntervalPassed &&interval_passed,
                  const Counter &writes, const Counter &portfolio_writes, bool portfolio_feed,
                  bool portfolio_counted) {
    if (!retry.due()) return false;
    return interval_passed(kInterval) || writes.at_least(kThreshold) ||
           (portfolio_feed &&
            portfolio_writes.equals(kPortfolioWriteThatFlushes - (portfolio_counted ? 0 : 1)));
  }
};

}  // namespace kmp::core
