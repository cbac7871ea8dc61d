// The feed writer: feeds buffered per kind, posted as one form ("feed group") when a flush is due.
#pragma once

#include <nanobind/nanobind.h>

#include "core/http_client.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kmp {

namespace nb = nanobind;

constexpr int kFeedKindCount = 7;

// The feed kinds in the order a flush visits them.
extern const char *const kFeedKindNames[kFeedKindCount];

enum FeedKind : int {
  kRiskFeeds,
  kAccountFeeds,
  kPositionFeeds,
  kPlotFeeds,
  kLogFeeds,
  kTradeFeeds,
  kPortfolioFeeds,
};

// Interned Python strings of the kind names (created on first use; kept for the process).
PyObject *const *feed_kind_strings();

// Index of the kind `key` names, or -1 when it is none of them.
int feed_kind_index(PyObject *key);

// A counter with Python int semantics: any int can be assigned, and it never overflows. Values
// that fit a long long are kept as one (the common case costs a plain increment).
class IntCounter {
 public:
  nb::object get() const;
  void set(nb::handle value);  // any object with __index__; TypeError otherwise
  void reset() noexcept {
    small_ = 0;
    big_.reset();
  }
  void increment();
  bool at_least(long long bound) const;
  bool equals(long long value) const;

 private:
  long long small_ = 0;
  nb::object big_;  // an exact int when the value does not fit `small_`
  int big_sign_ = 0;
};

// A feed group taken out of the queue: per kind, the list the feeds came from and the feeds
// themselves (a tuple, so that nothing can change it).
struct TakenGroup {
  struct Kind {
    int kind = 0;
    nb::object list;
    nb::object feeds;
    std::vector<std::pair<Py_ssize_t, std::string>> set_aside;  // feeds JSON could not carry, and why
  };
  std::array<Kind, kFeedKindCount> kinds;
  int count = 0;

  bool empty() const { return count == 0; }
  void clear() noexcept;
};

// A feed that JSON can no longer carry (its list was changed after `write` accepted it).
struct SetAsideFeed {
  int kind;
  nb::object feed;
  std::string why;
};

// Hidden like the nanobind types it holds.
class __attribute__((visibility("hidden"))) FeedWriter {
 public:
  static constexpr long long kThreshold = 100;
  static constexpr double kFlushInterval = 3.0;  // seconds

  explicit FeedWriter(std::string url);

  // Checks `arr` (a list or tuple of feeds, each a list or tuple of JSON scalars), flushes when
  // due, then queues the feeds under `key` (or logs that `key` is no kind).
  void write(nb::handle key, nb::handle arr);
  // The same for a kind known by index; `arr` still checked.
  void write_kind(int kind, nb::handle arr);

  bool should_flush(bool portfolio_feed) const;
  bool should_flush_at_write(bool portfolio_feed) const;

  // Posts everything queued as one feed group. On failure the feeds go back to the front of their
  // lists and ConnectionError is raised (or the exception of a signal handler that interrupted
  // the POST). Waits for another thread's flush to end first; re-entered from within this
  // thread's own flush, returns at once and leaves the feeds queued.
  void flush();

  // The form body a flush would post now; nothing changes.
  std::string form_body();

  nb::object feeds_queue();
  void set_feeds_queue(nb::handle queue);

  double connect_timeout() const { return connect_timeout_; }
  void set_connect_timeout(double seconds);
  double timeout() const { return timeout_; }
  void set_timeout(double seconds);

  static int tp_traverse(PyObject *self, visitproc visit, void *arg);
  static int tp_clear(PyObject *self);

  std::string url;
  IntCounter cnt;
  double last_flush_time = 0.0;
  IntCounter portfolio_feed_counter;

 private:
  friend class GroupGuard;

  void write_checked(int kind, nb::handle key, nb::handle arr);
  nb::object queue_list(int kind, bool create);  // invalid when absent and !create
  PyObject *cached_list(int kind) const;  // borrowed; nullptr unless cached and current
  nb::object queue_list_in(const nb::object &queue, int kind, bool create);
  void log_unknown_key(nb::handle key);
  void after_fork_if_needed();
  bool wait_for_other_flush();  // false: this thread's own flush is under way
  void take_group(TakenGroup &group);
  void put_back(TakenGroup &group) noexcept;
  void serialise(TakenGroup &group, std::string &body, std::string &json);
  std::vector<SetAsideFeed> drop_set_aside(TakenGroup &group);
  void release_buffers_if_outsized();

  nb::object queue_;  // dict: kind name -> list of feeds
  // The lists of queue_ as last looked up, valid while queue_ has not changed since.
  nb::object cached_lists_[kFeedKindCount];
  PyObject *cached_queue_ = nullptr;
  uint64_t cached_version_ = 0;
  double connect_timeout_ = 5.0;
  double timeout_ = 60.0;
  // A flush is under way (its POST runs without the GIL), in the thread `flush_thread_`.
  bool flushing_ = false;
  unsigned long flush_thread_ = 0;
  uint64_t flush_serial_ = 0;  // flushes started
  unsigned fork_generation_ = 0;
  // The group of the flush under way, held here (not on that thread's stack) so that a forked
  // child, where that thread does not exist, can put it back and send it itself.
  TakenGroup in_flight_;
  core::HttpClient http_;
  std::string body_;
  std::string json_;
};

// Where a feed that JSON can no longer carry goes: one error line on the system log naming its
// kind and why. Call with no flush under way.
void set_aside(int kind, nb::handle feed, const std::string &why);

// Seconds since the epoch, with fractions, as time.time() gives them.
double wall_clock_now();

// Whether more than `interval` seconds have passed since `since` (epoch seconds) by the wall
// clock. Asks the cheap coarse clock first and the exact one only near the boundary.
bool wall_clock_passed(double since, double interval);

// Registers the process's fork handler (once); call at module load.
void feed_writer_global_init();

}  // namespace kmp
