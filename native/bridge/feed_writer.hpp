// The feed writer: feeds buffered per kind, posted as one form ("feed group") when a flush is due.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/writer_spool.hpp"
#include "core/http_client.hpp"

#include <array>
#include <functional>
#include <string>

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

// Number of feeds per kind, indexed by FeedKind.
using KindCounts = std::array<long long, kFeedKindCount>;

// Interned Python strings of the kind names (created on first use; kept for the process).
PyObject *const *feed_kind_strings();

// Index of the kind `key` names, or -1 when it is none of them.
int feed_kind_index(PyObject *key);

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

  // Posts everything queued as one feed group. On failure the feeds go back to the front of their
  // lists and ConnectionError is raised.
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
  long long cnt = 0;
  double last_flush_time = 0.0;
  long long portfolio_feed_counter = 0;

 private:
  void write_checked(int kind, nb::handle key, nb::handle arr);
  PyObject *queue_list(int kind, bool create);  // borrowed; nullptr when absent and !create
  void log_unknown_key(nb::handle key);

  // Spool hooks of the flush (writer_spool.cpp).
  void spool_refused_group(const std::string &target, const core::PostResult &result,
                           const KindCounts &counts);
  void report_refused_group();
  void note_failed_post(const std::string &message);
  void note_answered_post();
  void log_system_error(const std::string &message);
  void keep_in_spool(const std::string &path, const std::string &target, const core::Undelivered &why,
                     const KindCounts &counts, const std::string &body, const std::string &what);
  // Takes the queued feeds out of their lists as one group and hands its form body to `keep`;
  // when `keep` throws, the feeds go back to the front of their lists. False when none queued.
  bool take_queued_group(const std::function<void(const std::string &, const KindCounts &)> &keep);

  nb::object queue_;  // dict: kind name -> list of feeds
  // The lists of queue_ as last looked up, valid while queue_ has not changed since.
  nb::object cached_lists_[kFeedKindCount];
  PyObject *cached_queue_ = nullptr;
  uint64_t cached_version_ = 0;
  double connect_timeout_ = 5.0;
  double timeout_ = 60.0;
  bool flushing_ = false;  // a flush is under way (its POST may run without the GIL)
  core::HttpClient http_;
  std::string body_;
  std::string json_;
  WriterSpool spool_;
};

// Seconds since the epoch, with fractions, as time.time() gives them.
double wall_clock_now();

// Whether more than `interval` seconds have passed since `since` (epoch seconds) by the wall
// clock. Asks the cheap coarse clock first and the exact one only near the boundary.
bool wall_clock_passed(double since, double interval);

}  // namespace kmp
