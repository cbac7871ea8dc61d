// What a feed writer knows about delivery, apart from the feeds themselves: how many writes are
// queued, when a flush is due, the back-off after a failed POST, and what becomes of a group
// once its POST has ended. Plain C++ with the clocks injected, so that it is tested on its own.
#pragma once

#include "core/feed_layouts.hpp"
#include "core/flush_policy.hpp"
#include "core/retry_backoff.hpp"

#include <array>
#include <deque>
#include <optional>
#include <string>

namespace kmp::core {

// Number of feeds per kind, indexed by the kind's position in feed_layouts::kKindNames.
using KindCounts = std::array<long long, feed_layouts::kKindCount>;

// "1 feed", "12 feeds": the total of `counts`.
std::string feed_count_text(const KindCounts &counts);

// The first part of the error line about a group refused by status: "the feed service answered
// 400 Bad Request to a feed group of 3 feeds posted to URL".
std::string refused_group_text(const std::string &url, long status, const std::string &reason,
                               const KindCounts &counts);
// The end of a line about a group kept in the spool file `path`: where, and the command (with
// the interpreter `python`) that sends it again.
std::string kept_in_spool_text(const std::string &path, const std::string &python);

// The clocks that the delivery state reads.
class DeliveryClock {
 public:
  virtual ~DeliveryClock() = default;
  virtual double steady_seconds() const = 0;  // monotonic: for the back-off
  virtual double wall_seconds() const = 0;    // epoch seconds, as time.time(): the last flush
  // Whether more than `interval` seconds have passed since `since` by the wall clock.
  virtual bool wall_passed(double since, double interval) const {
    return wall_seconds() - since > interval;
  }
};

// The process's clocks (the wall clock read coarsely first, as the hot path wants).
const DeliveryClock &system_delivery_clock();

// Whether the service took what was posted.
constexpr bool status_2xx(long status) { return status >= 200 && status <= 299; }

// What becomes of a group once its POST has ended.
enum class GroupFate {
  kDelivered,  // answered 2xx: let go
  kRefused,    // answered outside 2xx: counts as delivered (never retried), kept in the spool
  kRetried,    // no answer: back at the front of its lists, for a later flush to post again
};

// What becomes of a group whose POST `answered` (with `status`) or failed.
constexpr GroupFate fate_of(bool answered, long status) {
  if (!answered) return GroupFate::kRetried;
  return status_2xx(status) ? GroupFate::kDelivered : GroupFate::kRefused;
}

class DeliveryState {
 public:
  explicit DeliveryState(const DeliveryClock &clock = system_delivery_clock());

  WriteCount writes;            // writes since the last delivered flush
  WriteCount portfolio_writes;  // portfolio writes in the writer's life
  double last_flush_time;       // epoch seconds of the last delivered flush (or of the start)

  // Whether a write (or should_flush) finds a flush due. While backing off after a failed POST
  // nothing is due until the retry is, so writes only queue. Reads the steady clock only while
  // backing off.
  bool flush_due(bool portfolio_feed, bool portfolio_counted) const {
    if (retry_.backing_off() && !retry_.due(clock_->steady_seconds())) return false;
    auto interval_passed = [this](double interval) {
      return clock_->wall_passed(last_flush_time, interval);
    };
    return FlushPolicy::due(interval_passed, writes, portfolio_writes, portfolio_feed,
                            portfolio_counted);
  }

  bool backing_off() const { return retry_.backing_off(); }
  // Seconds until the next retry after the last failure; 0 when not backing off.
  double retry_delay() const { return retry_.delay; }
  // Why the last POST failed; empty once a POST is answered.
  const std::string &last_error() const { return last_error_; }

  // A flush's groups were all answered (refused ones included): the back-off ends and the count
  // starts afresh.
  void flush_answered();
  // A flush's POST failed with `error`: the back-off grows and the count stays, as the feeds stay
  // queued.
  void flush_failed(const std::string &error);
  // What was queued went to the spool instead of being posted.
  void queue_spooled() { writes.reset(); }

  // A group that must be posted under its own key before anything written after it: one whose
  // POST failed, or what the writer held when the process forked (parent and child then post it
  // under the same key, so that a service that honours keys stores it once). The next flush (or
  // spool) takes this many feeds of each kind from the front of the lists, where they stand, in
  // the order of these groups.
  struct PendingGroup {
    std::string key;
    KindCounts counts{};
  };
  const std::deque<PendingGroup> &pending_groups() const { return pending_; }
  // The first pending group, or nullptr.
  const PendingGroup *first_pending() const {
    return pending_.empty() ? nullptr : &pending_.front();
  }
  // The group that `key` was made for, with `counts` taken, failed to be delivered: its feeds are
  // back at the front of the lists, so it becomes the first pending group (a pending group keeps
  // its place, with what it took).
  void group_failed(std::string key, const KindCounts &counts);
  // The feeds after every pending group's, `counts` of them, are to be posted under `key` next.
  void group_frozen(std::string key, const KindCounts &counts);
  // The group made for `key` was answered (or spooled): a later group gets a key of its own.
  void group_done(const std::string &key);
  // How many feeds of each kind the pending groups claim from the front of the lists, leaving out
  // the one named `except_key` (whose feeds are out of the lists, being posted).
  KindCounts pending_counts(const std::string &except_key = std::string()) const;

 private:
  const DeliveryClock *clock_;
  RetryBackoff retry_;
  std::string last_error_;
  std::deque<PendingGroup> pending_;
};

}  // namespace kmp::core
