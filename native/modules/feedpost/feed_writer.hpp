// The feed writer: feeds buffered per kind, posted as one form ("feed group") when a flush is due.
// The Python class is a thin surface over its parts: the queue (feed_queue), the delivery state
// (core/delivery_state), one flush cycle (flush_cycle), process and thread events
// (writer_threads) and the spool (writer_spool).
#pragma once

#include <nanobind/nanobind.h>

#include "core/background_sender.hpp"
#include "core/delivery_state.hpp"
#include "core/group_key.hpp"
#include "core/http_client.hpp"
#include "modules/feedpost/feed_queue.hpp"
#include "modules/feedpost/flush_cycle.hpp"
#include "modules/feedpost/writer_spool.hpp"
#include "modules/feedpost/writer_threads.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kmp {

namespace nb = nanobind;

// A write count with Python int semantics: any int can be assigned, and it never overflows. The
// delivery state holds the count; the exact int is kept here while it does not fit a long long
// (the common case costs a plain increment).
class IntCounter {
 public:
  explicit IntCounter(core::WriteCount &count) : count_(count) {}
  IntCounter(const IntCounter &) = delete;
  IntCounter &operator=(const IntCounter &) = delete;

  nb::object get() const;
  void set(nb::handle value);  // any object with __index__; TypeError otherwise
  void increment();

 private:
  core::WriteCount &count_;
  nb::object exact_;  // the value while count_ does not fit
};

// Hidden like the nanobind types it holds.
class __attribute__((visibility("hidden"))) FeedWriter {
 public:
  static constexpr long long kThreshold = core::FlushPolicy::kThreshold;
  // Seconds a POST may take to connect, and in all; a resend posts with the same.
  static constexpr double kDefaultConnectTimeout = 5.0;
  static constexpr double kDefaultTimeout = 60.0;

  // Groups waiting for the background sender: bytes at most, and seconds a flush waits for them.
  static constexpr long long kDefaultQueueBytes = 64LL << 20;
  static constexpr double kDefaultDrainSeconds = 10.0;

  explicit FeedWriter(std::string url);
  ~FeedWriter();
  FeedWriter(const FeedWriter &) = delete;
  FeedWriter &operator=(const FeedWriter &) = delete;

  // Checks `arr` (a list or tuple of feeds, each a list or tuple of JSON scalars), flushes when
  // due, then queues the feeds under `key` (or logs that `key` is no kind).
  void write(nb::handle key, nb::handle arr);

  bool should_flush(bool portfolio_feed) const { return state_.flush_due(portfolio_feed, true); }

  // Posts everything queued as one feed group. An answer outside 2xx counts as delivered: the
  // group goes to the spool and one error line is logged once the flush's work is done. On
  // failure the feeds go back to the front of their lists and ConnectionError is raised (or the
  // exception of a signal handler that interrupted the POST). Waits for another thread's flush to
  // end first; re-entered from within this thread's own flush, returns at once and leaves the feeds
  // queued.
  void flush();

  // The form body a flush would post now; nothing changes.
  std::string form_body();

  // Spools everything queued as the group the next flush would post and empties the lists.
  // Returns the spool file's path, or None when nothing was queued.
  nb::object spool_queued();

  // The run's end, told on the last group of the next flush (posted even when empty), or of the
  // next spool when that flush fails: `end` is "finished", "failed" or "interrupted"; the ids
  // are written as the feeds carry them. ValueError for another end, TypeError for ids that JSON
  // cannot carry.
  void tell_run_end(const std::string &end, nb::handle algorithm_id, nb::handle backtest_id);
  // The Kmp-Run-End header value still to be sent, or None.
  nb::object run_end() const;

  nb::object feeds_queue() { return queue_.dict(); }
  void set_feeds_queue(nb::handle queue) { queue_.set_dict(queue); }
  double connect_timeout() const { return connect_timeout_; }
  void set_connect_timeout(double seconds);
  double timeout() const { return timeout_; }
  void set_timeout(double seconds);
  double last_flush_time() const { return state_.last_flush_time; }
  void set_last_flush_time(double seconds) { state_.last_flush_time = seconds; }
  IntCounter &cnt() { return cnt_; }
  IntCounter &portfolio_feed_counter() { return portfolio_feed_counter_; }
  // Undelivered groups: the folder is None or a path; the name part tells the backtest apart in
  // the spool file's name.
  WriterSpool &spool() { return spool_; }

  // Delivery (background_delivery.cpp): "inline", the flush posts in the caller's thread; or
  // "background", the flush hands the group to the writer's sender thread (an explicit flush
  // then waits for it, at most drain_seconds, and spools what is left).
  std::string delivery() const { return sender_ ? "background" : "inline"; }
  void set_delivery(const std::string &mode);
  long long queue_bytes() const { return queue_bytes_; }
  void set_queue_bytes(nb::handle bytes);
  double drain_seconds() const { return drain_seconds_; }
  void set_drain_seconds(nb::handle seconds);
  // Takes feed_delivery, feed_queue_bytes and feed_drain_seconds from a settings mapping (each
  // optional); ValueError naming the key for a value of the wrong type or outside the allowed.
  void configure_delivery(nb::handle settings);
  // Registers, once per process, the fork handler that freezes what every live writer holds.
  static void register_fork_handler();
  // Before a fork: the feeds queued after every pending group become one more pending group,
  // under a new key.
  void freeze_for_fork();
  // At interpreter exit: every background writer hands over and waits, as an explicit flush.
  static void flush_background_writers_at_exit();

  static int tp_traverse(PyObject *self, visitproc visit, void *arg);
  static int tp_clear(PyObject *self);

  std::string url;

 private:
  void write_checked(int kind, nb::handle key, nb::handle arr);
  void flush_at_write();  // a write's own flush: in background mode only the hand-over
  void flush_with(bool drain);
  void log_unknown_key(nb::handle key);
  void after_fork_if_needed();
  void forget_live_writer();
  bool wait_for_other_flush();  // false: this thread's own flush is under way
  FlushParts flush_parts() { return FlushParts{queue_, in_flight_, text_}; }
  // The groups of one flush, each through `one(key, front, after_another)`: first the pending
  // groups, in order (a group whose POST failed, what was held at a fork: each its number of
  // feeds from the front of the lists, under its key; done with once `one` returns), then the
  // rest under a new key, told whether a pending one took anything.
  template <class One>
  void each_group(One &&one) {
    bool after_another = false;
    // A fork in Python code that `one` runs may add a pending group: it is taken too.
    while (const core::DeliveryState::PendingGroup *pending = state_.first_pending()) {
      KindCounts front = pending->counts;  // copies: `one` changes the state
      std::string key = pending->key;
      after_another = one(key, &front, false) || after_another;
      state_.group_done(key);
    }
    one(core::new_group_key(), nullptr, after_another);
  }
  // The flush itself: first the group whose POST failed last (its feeds at the front of the
  // lists, under its key), then what was written since, under a new key.
  void post_queued(FlushAftermath &after);
  // Takes, serialises and posts one group; true when it was posted and answered. Raises when the
  // POST failed, with the group back at the front of its lists. An empty group is not posted
  // when it is the failed group's, or when `skip_if_empty`.
  bool post_group(FlushAftermath &after, const std::string &key, const KindCounts *front,
                  bool skip_if_empty = false);
  core::PostResult post(const std::string &target, const std::string &body, const std::string &key,
                        const std::string &run_end);
  // Spools one group as post_group() would post it; true when there was a body to keep.
  bool spool_group(FlushAftermath &after, const std::string &path, const std::string &key,
                   const KindCounts *front);

  core::DeliveryState state_;
  IntCounter cnt_{state_.writes};
  IntCounter portfolio_feed_counter_{state_.portfolio_writes};
  FeedQueue queue_;
  FlushGate gate_;
  ForkWatch fork_;
  TakenGroup in_flight_;
  GroupText text_;
  WriterSpool spool_;
  std::string run_end_;  // the Kmp-Run-End header value still to be sent; empty when none
  // Background delivery (background_delivery.cpp).
  void hand_over_queued(FlushAftermath &after);
  std::shared_ptr<core::FrozenGroup> freeze_group(FlushAftermath &after, const std::string &key,
                                                  const KindCounts *front);
  void drain_sender(FlushAftermath &after);
  void spool_groups(const std::vector<core::GroupPtr> &groups, const std::string &why,
                    FlushAftermath &after, const std::string &line_head);
  void start_sender(std::deque<core::GroupPtr> inherited = std::deque<core::GroupPtr>());
  void stop_sender();

  core::HttpClient http_;
  std::unique_ptr<core::BackgroundSender> sender_;  // background delivery only
  long long queue_bytes_ = kDefaultQueueBytes;
  double drain_seconds_ = kDefaultDrainSeconds;
  double connect_timeout_ = kDefaultConnectTimeout;
  double timeout_ = kDefaultTimeout;
};

}  // namespace kmp
