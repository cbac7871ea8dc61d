// The feed writer's background delivery: a flush hands its group, frozen with its key, to the
// writer's sender thread; an explicit flush then waits for the sender, bounded, and spools what
// is left. Nothing about the feed service propagates to the caller.
#include "modules/feedpost/feed_writer.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/py.hpp"
#include "core/clock.hpp"
#include "core/group_key.hpp"
#include "core/settings_table.hpp"
#include "core/spool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace kmp {

namespace {

namespace settings = core::settings;
constexpr const char *kDeliveryKey = settings::kFeedDelivery.name;
constexpr const char *kQueueBytesKey = settings::kFeedQueueBytes.name;
constexpr const char *kDrainSecondsKey = settings::kFeedDrainSeconds.name;
// The defaults exist both in the writer's class and in the settings table; changing one without
// the other stops the build here.
static_assert(settings::same_text(settings::kFeedDelivery.default_value, "inline") &&
                  settings::whole_default(settings::kFeedQueueBytes) ==
                      FeedWriter::kDefaultQueueBytes &&
                  settings::whole_default(settings::kFeedDrainSeconds) ==
                      FeedWriter::kDefaultDrainSeconds,
              "the writer's defaults are the settings table's");

// The writers with a sender, for the flush at interpreter exit. Read and changed with the GIL.
std::vector<FeedWriter *> &background_writers() {
  static auto *writers = new std::vector<FeedWriter *>();  // outlives every writer
  return *writers;
}

void forget_background_writer(FeedWriter *w) {
  auto &writers = background_writers();
  // Does nothing for a writer that is not listed, so the destructor can call it for one that never
  // had a sender.
  writers.erase(std::remove(writers.begin(), writers.end(), w), writers.end());
}

[[noreturn]] void raise_setting(const char *key, const std::string &rule, nb::handle value) {
  raise_python(PyExc_ValueError,
               std::string(key) + " must be " + rule + ", not " + short_repr(value.ptr()));
}

std::string seconds_text(double seconds) {
  char text[32];
  // `%g` drops trailing zeros and keeps six significant digits, so 5.0 reads "5" and 0.25 reads
  // "0.25"; its longest output fits the buffer.
  snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

FeedWriter::~FeedWriter() {
  // The list holds bare pointers, so a writer must leave it before its memory goes, or the flush
  // at exit would follow a dangling one.
  forget_background_writer(this);
  forget_live_writer();
}

void FeedWriter::start_sender(std::deque<core::GroupPtr> inherited) {
  sender_ = std::make_unique<core::BackgroundSender>((size_t)queue_bytes_, python_executable(),
                                                     std::move(inherited));
  auto &writers = background_writers();
  // Starting another sender for a listed writer adds no second entry.
  if (std::find(writers.begin(), writers.end(), this) == writers.end()) writers.push_back(this);
}

void FeedWriter::stop_sender() {
  // Without a sender there is nothing to hand back, so setting 'inline' on an inline writer does
  // not flush.
  if (!sender_) return;
  flush();  // what it holds is delivered or spooled first
  // Done before the GIL is released below, since the list is guarded by nothing else.
  forget_background_writer(this);
  GilRelease unlocked;  // its end waits a moment for the thread
  sender_.reset();
}

void FeedWriter::set_delivery(const std::string &mode) {
  if (mode == "background") {
    // Choosing 'background' again keeps the running sender and the groups it holds.
    if (!sender_) start_sender();
  } else if (mode == "inline") {
    stop_sender();
  } else {
    raise_setting(kDeliveryKey, "'inline' or 'background'", nb::str(mode.c_str()));
  }
}

void FeedWriter::set_queue_bytes(nb::handle bytes) {
  // bool is a subclass of int in Python, so True would otherwise pass as a cap of 1 byte.
  if (!PyLong_Check(bytes.ptr()) || PyBool_Check(bytes.ptr()))
    raise_setting(kQueueBytesKey, "a whole number of bytes", bytes);
  int overflow = 0;
  // An int beyond 64 bits, such as 2**70, sets `overflow` and raises nothing. A plain -1 looks
  // like the error value but leaves no exception set, so it goes on to the range check and is
  // refused there.
  long long n = PyLong_AsLongLongAndOverflow(bytes.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow || n <= 0) raise_setting(kQueueBytesKey, "a positive number of bytes", bytes);
  queue_bytes_ = n;
  // A running sender keeps its own cap, so it has to be told.
  if (sender_) sender_->set_cap_bytes((size_t)n);
}

void FeedWriter::set_drain_seconds(nb::handle seconds) {
  bool number = (PyLong_Check(seconds.ptr()) || PyFloat_Check(seconds.ptr())) &&
                !PyBool_Check(seconds.ptr());
  if (!number) raise_setting(kDrainSecondsKey, "a number of seconds", seconds);
  double s = PyFloat_AsDouble(seconds.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // The negated comparison refuses NaN as well as negatives; infinity would pass it, hence the
  // second test.
  if (!(s >= 0) || !std::isfinite(s))
    raise_setting(kDrainSecondsKey, "a number of seconds, 0 or more", seconds);
  drain_seconds_ = s;
}

void FeedWriter::configure_delivery(nb::handle settings) {
  auto setting = [&](const char *key) -> nb::object {
    nb::object name = nb::str(key);
    // Asked first so that a missing key yields an invalid object instead of a KeyError, and so
    // that a mapping like defaultdict does not insert an entry.
    int present = PySequence_Contains(settings.ptr(), name.ptr());
    if (present < 0) throw nb::python_error();
    return present ? checked(PyObject_GetItem(settings.ptr(), name.ptr())) : nb::object();
  };
  // All three are checked before any takes effect.
  nb::object delivery = setting(kDeliveryKey);
  nb::object bytes = setting(kQueueBytesKey);
  nb::object seconds = setting(kDrainSecondsKey);
  // A missing or None delivery setting means inline, which stops a running sender; a missing cap
  // or drain time leaves the current one as it is.
  std::string mode = "inline";
  if (delivery.is_valid() && !delivery.is_none()) {
    if (!PyUnicode_Check(delivery.ptr()))
      raise_setting(kDeliveryKey, "'inline' or 'background'", delivery);
    Py_ssize_t n = 0;
    const char *text = PyUnicode_AsUTF8AndSize(delivery.ptr(), &n);
    if (!text) throw nb::python_error();
    // Copied with its length, so a string with a NUL after "inline" does not match.
    mode.assign(text, (size_t)n);
    if (mode != "inline" && mode != "background")
      raise_setting(kDeliveryKey, "'inline' or 'background'", delivery);
  }
  long long old_bytes = queue_bytes_;
  double old_seconds = drain_seconds_;
  try {
    if (bytes.is_valid() && !bytes.is_none()) set_queue_bytes(bytes);
    if (seconds.is_valid() && !seconds.is_none()) set_drain_seconds(seconds);
  } catch (...) {
    queue_bytes_ = old_bytes;
    drain_seconds_ = old_seconds;
    throw;
  }
  // Last, because a sender started here takes its cap from `queue_bytes_`, set just above.
  set_delivery(mode);
}

// Copies what a delivery needs (URL, body, key, time-outs, spool path) out of the writer, so later
// changes to the writer do not reach a group already frozen. Returns null when there is neither a
// body nor a run end to tell.
std::shared_ptr<core::FrozenGroup> FeedWriter::freeze_group(FlushAftermath &after,
                                                            const std::string &key,
                                                            const KindCounts *front) {
  FlushCycle cycle(flush_parts(), after, key, front);
  std::shared_ptr<core::FrozenGroup> group;
  // The run's end goes on the last group handed over, made even when empty.
  std::string run_end = front ? std::string() : run_end_;
  if (!cycle.body().empty() || !run_end.empty()) {
    group = std::make_shared<core::FrozenGroup>();
    group->url = url;
    group->body = cycle.body();
    group->key = key;
    group->run_end = run_end;
    if (!run_end.empty() && run_end_ == run_end) run_end_.clear();  // the sender's to tell now
    group->counts = cycle.counts();
    if (spool_.has_dir()) group->spool_path = spool_.file_path();
    group->connect_ms = core::to_ms(connect_timeout_);
    group->timeout_ms = core::to_ms(timeout_);
  }
  text_.release_if_outsized();
  // Comes after the copying: if that throws, the cycle ends uncommitted.
  cycle.commit();
  return group;
}

void FeedWriter::hand_over_queued(FlushAftermath &after) {
  std::vector<core::GroupPtr> groups;
  {
    FlushGate::Scope busy(gate_);
    // A group that failed while the writer posted inline goes first, under its key.
    each_group([&](const std::string &key, const KindCounts *front, bool) {
      auto group = freeze_group(after, key, front);
      if (group) groups.push_back(std::move(group));
      return group != nullptr;
    });
    // Delivered, as far as the caller is concerned: the sender has it now.
    state_.flush_answered();
  }
  // Gathered over all the groups handed over, so that one pass of spooling and one line cover
  // them.
  std::vector<core::GroupPtr> pushed_out;
  for (core::GroupPtr &group : groups)
    for (core::GroupPtr &out : sender_->hand_over(std::move(group)))
      pushed_out.push_back(std::move(out));
  for (std::string &line : sender_->take_lines()) after.lines.push_back(std::move(line));
  if (pushed_out.empty()) return;
  std::string cap = std::to_string(sender_->cap_bytes());
  // Only the first overflow of an outage gets a line; later ones pass an empty head, and
  // spool_groups then stays silent unless feeds are lost.
  bool first = sender_->first_overflow_of_outage();
  spool_groups(pushed_out, "waiting for the feed service past the cap of " + cap + " bytes", after,
               first ? "feed groups waiting for the feed service passed feed_queue_bytes (" + cap +
                           " bytes): the oldest are kept in"
                     : std::string());
}

void FeedWriter::drain_sender(FlushAftermath &after) {
  bool main = on_main_thread();
  bool drained;
  {
    GilRelease unlocked;
    drained = sender_->drain(drain_seconds_,
                             [&] { return main && unlocked.pending_signal_raised(); });
  }
  // Taken before the exception check, so the sender's messages reach `after` even when a signal
  // handler raised.
  for (std::string &line : sender_->take_lines()) after.lines.push_back(std::move(line));
  // Leaves before take_waiting, so after Ctrl-C the undelivered groups stay with the sender.
  if (PyErr_Occurred()) throw nb::python_error();  // a signal handler's (Ctrl-C)
  if (drained) return;
  // The sender may finish between the end of the wait and this call, so there can be nothing left
  // to spool.
  std::vector<core::GroupPtr> left = sender_->take_waiting();
  if (left.empty()) return;
  std::string error = sender_->last_error();
  spool_groups(
      left, error.empty() ? "not delivered within " + seconds_text(drain_seconds_) + " s" : error,
      after,
      "feeds not delivered within " + seconds_text(drain_seconds_) + " s of a flush are kept in");
}

void FeedWriter::spool_groups(const std::vector<core::GroupPtr> &groups, const std::string &why,
                              FlushAftermath &after, const std::string &line_head) {
  core::Undelivered undelivered;
  undelivered.error = why;
  std::vector<std::string> paths;
  std::string trouble;
  long long lost = 0;
  {
    // The loop writes files and touches no Python objects, so other Python threads can run
    // meanwhile.
    GilRelease unlocked;
    for (const core::GroupPtr &group : groups) {
      // Caught per group, so that one that cannot be written does not keep the rest from the
      // spool.
      try {
        if (core::spool_frozen_group(*group, undelivered)) {
          // Several groups can share one spool file, which is then named once.
          if (std::find(paths.begin(), paths.end(), group->spool_path) == paths.end())
            paths.push_back(group->spool_path);
          continue;
        }
        trouble = "this feed writer has no spool folder";
      } catch (const core::FileError &e) {
        trouble = e.what();
      }
      // Reached only for a group that was not spooled. Counts of 3, 0 and 2 add 5; an empty group
      // that only tells the run's end adds nothing and so causes no line about lost feeds.
      for (long long n : group->counts) lost += n;
    }
  }
  if (!line_head.empty()) {
    std::string line = line_head;
    for (const std::string &path : paths)
      line += " " + path + "; send them with: " + core::resend_command(python_executable(), path);
    after.lines.push_back(std::move(line));
  }
  if (lost)
    after.lines.push_back(std::to_string(lost) + " feeds could not be kept in the spool (" +
                          trouble + "); they are lost");
}

void FeedWriter::flush_background_writers_at_exit() {
  // A copy, because a flush can run Python code that adds or destroys writers; each pointer is
  // looked up in the current list before it is used.
  std::vector<FeedWriter *> writers = background_writers();
  for (FeedWriter *w : writers) {
    auto &current = background_writers();
    if (std::find(current.begin(), current.end(), w) == current.end()) continue;
    nb::handle self = nb::find(w);
    if (!self.is_valid()) continue;
    nb::object held = nb::borrow(self);  // the flush may run code that drops every other reference
    try {
      // Called through the Python attribute, so a subclass's own `flush` is the one that runs.
      held.attr("flush")();
    } catch (nb::python_error &e) {
      // Reported and dropped, so one writer's failure does not keep the others from being flushed.
      e.discard_as_unraisable("flushing a feed writer at interpreter exit");
    }
  }
}

}  // namespace kmp
