// The feed writer: feeds buffered per kind, posted as one form ("feed group") when a flush is due.
#pragma once

#include <nanobind/nanobind.h>

#include "core/feed_layouts.hpp"
#include "core/flush_policy.hpp"
#include "core/http_client.hpp"
#include "modules/feedpost/writer_spool.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kmp {

namespace nb = nanobind;

// The feed kinds, in the order a flush visits them.
constexpr int kFeedKindCount = (int)core::feed_layouts::kKindCount;
inline constexpr const auto &kFeedKindNames = core::feed_layouts::kKindNames;
// The kind whose writes count towards the flush that follows the first day's portfolio.
constexpr int kPortfolioFeeds = (int)core::feed_layouts::kind_index("portfolio_feeds");
static_assert(kPortfolioFeeds < kFeedKindCount);

// Number of feeds per kind, indexed by the kind's position in kFeedKindNames.
using KindCounts = std::array<long long, kFeedKindCount>;

// "1 feed", "12 feeds": the total of `counts`.
std::string feed_count_text(const KindCounts &counts);

// One error line on the system log (user_system_log), itself a log feed. Raises what the logger
// raises.
void log_system_error(const std::string &message);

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
    std::vector<std::pair<Py_ssize_t, std::string>>
        set_aside;  // feeds JSON could not carry, and why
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

struct FlushAftermath;

// Hidden like the nanobind types it holds.
class __attribute__((visibility("hidden"))) FeedWriter {
 public:
  static constexpr long long kThreshold = core::FlushPolicy::kThreshold;
  static constexpr double kFlushInterval = core::FlushPolicy::kInterval;  // seconds
  // Seconds a POST may take to connect, and in all; a resend posts with the same.
  static constexpr double kDefaultConnectTimeout = 5.0;
  static constexpr double kDefaultTimeout = 60.0;

  explicit FeedWriter(std::string url);

  // Checks `arr` (a list or tuple of feeds, each a list or tuple of JSON scalars), flushes when
  // due, then queues the feeds under `key` (or logs that `key` is no kind).
  void write(nb::handle key, nb::handle arr);

  bool should_flush(bool portfolio_feed) const;
  bool should_flush_at_write(bool portfolio_feed) const;

  // Posts everything queued as one feed group. An answer outside 2xx counts as delivered: the
  // group goes to the spool and one error line is logged once the flush's work is done. On
  // failure the feeds go back to the front of their lists and ConnectionError is raised (or the
  // exception of a signal handler that interrupted the POST). Waits for another thread's flush to
  // end first; re-entered from within this thread's own flush, returns at once and leaves the feeds
  // queued.
  void flush();

  // The form body a flush would post now; nothing changes.
  std::string form_body();

  nb::object feeds_queue();
  void set_feeds_queue(nb::handle queue);

  double connect_timeout() const { return connect_timeout_; }
  void set_connect_timeout(double seconds);
  double timeout() const { return timeout_; }
  void set_timeout(double seconds);

  // Undelivered groups (writer_spool.cpp). The folder is None or a path; the name part tells the
  // backtest apart in the spool file's name.
  nb::object spool_dir() const;
  void set_spool_dir(nb::handle folder);
  std::string spool_name = "feeds";
  // Spools everything queued as the group the next flush would post and empties the lists.
  // Returns the spool file's path, or None when nothing was queued.
  nb::object spool_queued();

  static int tp_traverse(PyObject *self, visitproc visit, void *arg);
  static int tp_clear(PyObject *self);

  std::string url;
  IntCounter cnt;
  double last_flush_time = 0.0;
  IntCounter portfolio_feed_counter;

 private:
  friend class GroupGuard;
  friend struct FlushAftermath;

  void write_checked(int kind, nb::handle key, nb::handle arr);
  bool flush_policy_due(bool portfolio_feed, bool portfolio_counted) const;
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
  // Takes what is queued into in_flight_ and serialises it into body_; feeds JSON can no longer
  // carry go to after.aside.
  void prepare_group(FlushAftermath &after);
  void release_buffers_if_outsized();
  void post_queued(FlushAftermath &after);  // the flush itself, with its busy state

  // Spool hooks of the flush (writer_spool.cpp). The spooling runs during the flush; the error
  // lines it prepares are logged by the flush's aftermath, with no flush under way.
  std::string spool_refused_group(const std::string &target, const core::PostResult &result,
                                  const KindCounts &counts,
                                  std::optional<nb::python_error> &failure);
  void set_aside_feed(int kind, nb::handle feed, const std::string &why);
  void note_failed_post(const std::string &message);
  void note_answered_post();
  void keep_in_spool(const std::string &path, const std::string &target,
                     const core::Undelivered &why, const KindCounts &counts,
                     const std::string &body, const std::string &what,
                     const std::string &set_aside = std::string());

  nb::object queue_;  // dict: kind name -> list of feeds
  // The lists of queue_ as last looked up, valid while queue_ has not changed since.
  nb::object cached_lists_[kFeedKindCount];
  PyObject *cached_queue_ = nullptr;
  uint64_t cached_version_ = 0;
  double connect_timeout_ = kDefaultConnectTimeout;
  double timeout_ = kDefaultTimeout;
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
  WriterSpool spool_;
};

// Whether this is the process's main thread (the one that runs signal handlers).
bool on_main_thread();

// Registers the process's fork handler (once); call at module load.
void feed_writer_global_init();

}  // namespace kmp
