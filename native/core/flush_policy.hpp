// When the feed writer posts what it queued: the decision only, over the counts of writes.
#pragma once

#include <climits>

namespace kmp::core {

// A count of writes as the flush policy sees it. It holds any value a long long holds; a value
// beyond that (a caller may set any int) is kept exactly by its owner and known here only by its
// sign, which is all that the policy needs.
class WriteCount {
 public:
  bool at_least(long long bound) const { return beyond_ ? beyond_ > 0 : value_ >= bound; }
  bool equals(long long value) const { return !beyond_ && value_ == value; }
  bool fits() const { return beyond_ == 0; }
  long long value() const { return value_; }  // meaningful only when fits()

  void set(long long value) {
    value_ = value;
    beyond_ = 0;
  }
  void set_beyond(int sign) { beyond_ = sign < 0 ? -1 : 1; }
  void reset() { set(0); }
  // Adds one. False when the result does not fit: the owner then counts on exactly.
  bool increment() {
    if (beyond_ || value_ == LLONG_MAX) return false;
    ++value_;
    return true;
  }

 private:
  long long value_ = 0;
  int beyond_ = 0;  // 0: value_ is the count; else the sign of a count that does not fit
};

struct FlushPolicy {
  static constexpr long long kThreshold = 100;  // queued writes that make a flush due
  static constexpr double kInterval = 3.0;      // seconds since the last flush that make one due

  // The portfolio write at which a flush is due whatever the count and the time. The feeder writes
  // the portfolio feeds once per settlement and the counter is never reset, so this is one write
  // in the writer's life: the run's opening portfolio feeds reach the feed service early, without
  // waiting for the threshold or the interval. Exactly this count, not this count or more.
  static constexpr long long kPortfolioWriteThatFlushes = 2;

  // Whether a flush is due, asked only when no back-off holds it back. `interval_passed(seconds)`
  // tells whether that long has passed since the last flush (asked first: the common answer);
  // `portfolio_counted` whether `portfolio_writes` already counts this write's portfolio feed
  // (false: asked before the write is counted, as it will answer once it is).
  template <class IntervalPassed>
  static bool due(IntervalPassed &&interval_passed, const WriteCount &writes,
                  const WriteCount &portfolio_writes, bool portfolio_feed, bool portfolio_counted) {
    return interval_passed(kInterval) || writes.at_least(kThreshold) ||
           (portfolio_feed &&
            portfolio_writes.equals(kPortfolioWriteThatFlushes - (portfolio_counted ? 0 : 1)));
  }
};

}  // namespace kmp::core
