#include "modules/feedpost/feed_writer.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "core/clock.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/py.hpp"
#include "core/form_encode.hpp"
#include "core/group_key.hpp"
#include "modules/feedpost/feed_check.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace kmp {

namespace {

// Logged for a write under a key that is not a feed kind. Peers match this text byte for byte:
// it must stay as it is.
constexpr const char *kUnknownKeyText = "{} not exist in queue";

// Every live writer, for the fork handler; a writer leaves it as it goes, so the handler never
// finds a dead one. Read and changed with the GIL held.
std::vector<FeedWriter *> &live_writers() {
  static auto *writers = new std::vector<FeedWriter *>();  // outlives every writer
  return *writers;
}

bool is_live(FeedWriter *w) {
  const auto &writers = live_writers();
  return std::find(writers.begin(), writers.end(), w) != writers.end();
}

nb::object int_object(long long value) { return checked(PyLong_FromLongLong(value)); }

}  // namespace

// --- counters ---------------------------------------------------------------------------------

nb::object IntCounter::get() const { return count_.fits() ? int_object(count_.value()) : exact_; }

void IntCounter::set(nb::handle value) {
  nb::object index = checked(PyNumber_Index(value.ptr()));  // an exact int
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    count_.set(v);
    exact_.reset();
    return;
  }
  exact_ = std::move(index);
  count_.set_beyond(overflow);
}

void IntCounter::increment() {
  if (count_.increment()) return;
  nb::object current = get();
  nb::object one = int_object(1);
  nb::object next = checked(PyNumber_Add(current.ptr(), one.ptr()));  // exact ints: no Python code
  set(next);
}

// --- the writer -------------------------------------------------------------------------------

FeedWriter::FeedWriter(std::string url_) : url(std::move(url_)) { live_writers().push_back(this); }

void FeedWriter::forget_live_writer() {
  auto &writers = live_writers();
  writers.erase(std::remove(writers.begin(), writers.end(), this), writers.end());
}

void FeedWriter::set_connect_timeout(double seconds) {
  if (!(seconds > 0))
    raise_python(PyExc_ValueError, "connect_timeout must be a positive number of seconds");
  connect_timeout_ = seconds;
}

void FeedWriter::set_timeout(double seconds) {
  if (!(seconds > 0))
    raise_python(PyExc_ValueError, "timeout must be a positive number of seconds");
  timeout_ = seconds;
}

void FeedWriter::write(nb::handle key, nb::handle arr) {
  write_checked(feed_kind_index(key.ptr()), key, arr);
}

void FeedWriter::write_checked(int kind, nb::handle key, nb::handle arr) {
  after_fork_if_needed();
  bool portfolio_feed = kind == kPortfolioFeeds;
  // Looked up before the check (the lookup may run Python code). The check and the flush
  // conditions run none, so when no flush is due the checked feeds are appended as they are.
  // A cached list is held by the cache, which no code can drop before the append below.
  PyObject *target = kind >= 0 ? queue_.cached_list(kind) : nullptr;
  nb::object looked_up;
  if (kind >= 0 && !target) {
    looked_up = queue_.list(kind, false);
    target = looked_up.ptr();
  }
  // While a flush is under way (another thread's POST, or this thread's own flush re-entered),
  // a write only queues. Asked as it will answer once this write's portfolio feed is counted.
  bool flush_due = !gate_.busy() && state_.flush_due(portfolio_feed, false);
  if (!flush_due && target) {
    check_feeds(key, arr);
    if (portfolio_feed) portfolio_feed_counter_.increment();
    cnt_.increment();
    append_feeds(target, arr.ptr());
    return;
  }

  // Python code runs before the feeds are queued (the copy's allocation may already run some):
  // the copy is what gets checked and queued.
  if (!PyList_Check(arr.ptr()) && !PyTuple_Check(arr.ptr())) check_feeds(key, arr);  // refuses
  nb::object feeds = feeds_of(arr);
  check_feeds(key, feeds);
  if (portfolio_feed) portfolio_feed_counter_.increment();
  flush_due = !gate_.busy() && should_flush(portfolio_feed);
  std::exception_ptr failure;
  if (flush_due) {
    try {
      flush_at_write();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  cnt_.increment();
  // The feeds are queued even when the flush failed, so that nothing is lost.
  try {
    if (kind >= 0)
      append_feeds(queue_.list(kind, true).ptr(), feeds.ptr());
    else
      log_unknown_key(key);
  } catch (...) {
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

void FeedWriter::log_unknown_key(nb::handle key) {
  nb::object message = nb::str(kUnknownKeyText).attr("format")(key);
  kmp::host::user_system_log().attr("error")(message);
}

void FeedWriter::after_fork_if_needed() {
  if (!fork_.forked()) return;
  http_.forget_connection();
  // The sender thread is the parent's: this process gets its own, with the groups it inherited.
  if (sender_) start_sender(sender_->abandon_after_fork());
  if (gate_.abandon_foreign_flush()) {
    // The thread of that flush does not exist in this process: its group goes back to be sent
    // from here too, under its key, as the parent may deliver it as well.
    TakenGroup group = std::move(in_flight_);
    in_flight_.clear();
    std::string key = group.key;
    KindCounts counts = group.counts();
    bool taken = !group.empty();
    queue_.put_back(group);
    if (taken && !key.empty()) state_.group_failed(std::move(key), counts);
  }
}

void FeedWriter::freeze_for_fork() {
  // The feeds of the group a flush is posting are out of the lists; the other pending groups'
  // stand at their front.
  KindCounts claimed = state_.pending_counts(in_flight_.key);
  KindCounts rest{};
  bool any = false;
  for (int k = 0; k < kFeedKindCount; ++k) {
    nb::object list = queue_.list(k, false);  // may run Python code
    if (!list.is_valid()) continue;
    long long unclaimed = (long long)PyList_GET_SIZE(list.ptr()) - claimed[k];
    if (unclaimed <= 0) continue;
    rest[k] = unclaimed;
    any = true;
  }
  if (any) state_.group_frozen(core::new_group_key(), rest);
}

namespace {

// Python's `before` fork handler: what each writer holds becomes one keyed group, in the parent,
// so that parent and child hold the same group under the same key.
void freeze_writers_for_fork() {
  if (live_writers().empty()) return;
  std::vector<FeedWriter *> writers = live_writers();  // the freeze may run Python code
  for (FeedWriter *w : writers) {
    if (!is_live(w)) continue;
    nb::handle self = nb::find(w);
    if (!self.is_valid()) continue;
    nb::object held = nb::borrow(self);  // alive for the length of its freeze
    try {
      w->freeze_for_fork();
    } catch (nb::python_error &e) {
      e.discard_as_unraisable("freezing a feed writer's queued feeds before a fork");
    } catch (...) {
    }
  }
}

}  // namespace

void FeedWriter::register_fork_handler() {
  nb::object handler = nb::cpp_function([] { freeze_writers_for_fork(); });
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("before") = handler);
}

bool FeedWriter::wait_for_other_flush() {
  return gate_.wait_for_other(connect_timeout_ + timeout_ + 1.0);
}

void FeedWriter::tell_run_end(const std::string &end, nb::handle algorithm_id,
                              nb::handle backtest_id) {
  if (end != "finished" && end != "failed" && end != "interrupted")
    raise_python(PyExc_ValueError, "a run ends 'finished', 'failed' or 'interrupted', not " +
                                       short_repr(nb::str(end.c_str()).ptr()));
  // Form-encoded as the body's fields are, each id as the JSON text that the feeds carry.
  std::string value = "end=" + end, json;
  auto field = [&](const char *name, nb::handle id) {
    json.clear();
    {
      JsonWriter w(json);
      w.value(id);
    }
    value += '&';
    value += name;
    value += '=';
    core::append_form_component(value, json);
  };
  field("algorithm_id", algorithm_id);
  field("backtest_id", backtest_id);
  run_end_ = std::move(value);
}

nb::object FeedWriter::run_end() const {
  if (run_end_.empty()) return nb::none();
  return nb::str(run_end_.c_str(), run_end_.size());
}

std::string FeedWriter::form_body() {
  TakenGroup group = queue_.snapshot();
  std::string body, json;
  serialise(group, body, json);
  return body;
}

void FeedWriter::flush() { flush_with(true); }

void FeedWriter::flush_at_write() { flush_with(false); }

void FeedWriter::flush_with(bool drain) {
  after_fork_if_needed();
  if (!wait_for_other_flush()) return;  // re-entered from this thread's flush: feeds stay queued

  FlushAftermath after(spool_, url);
  if (!sender_) {
    post_queued(after);
  } else {
    hand_over_queued(after);
    if (drain) drain_sender(after);
  }
  after.finish();
  after.raise_failure();
}

core::PostResult FeedWriter::post(const std::string &target, const std::string &body,
                                  const std::string &key, const std::string &run_end) {
  core::PostResult result;
  if (target.find('\0') != std::string::npos) {
    result.error = "the URL contains a NUL character";
    return result;
  }
  // Code run during the take or the serialisation may have forked this very thread.
  after_fork_if_needed();
  unsigned generation = fork_.generation();
  bool main = on_main_thread();
  long connect_ms = core::to_ms(connect_timeout_);
  long total_ms = core::to_ms(timeout_);
  GilRelease unlocked;
  core::AbortCheck abandon = [&] {
    // A fork from a signal handler leaves the child inside this POST: it must not go on.
    if (ForkWatch::forked_since(generation)) return true;
    return main && unlocked.pending_signal_raised();
  };
  return http_.post_form(target, body, connect_ms, total_ms, abandon, key, run_end);
}

void FeedWriter::post_queued(FlushAftermath &after) {
  FlushGate::Scope busy(gate_);
  each_group([&](const std::string &key, const KindCounts *front, bool after_another) {
    return post_group(after, key, front, after_another);
  });
  state_.flush_answered();
}

bool FeedWriter::post_group(FlushAftermath &after, const std::string &key, const KindCounts *front,
                            bool skip_if_empty) {
  FlushCycle cycle(flush_parts(), after, key, front);
  // The run's end goes on the flush's last group, posted even when empty.
  std::string run_end = front ? std::string() : run_end_;
  if ((front || (skip_if_empty && run_end.empty())) && cycle.empty()) {
    // Nothing of it is left to post (Python code emptied the lists meanwhile).
    if (front) state_.group_done(key);
    return false;
  }
  std::string target = url;
  core::PostResult result = post(target, cycle.body(), key, run_end);
  // A signal handler that raised left its exception set; it propagates once the feeds are back.
  std::unique_ptr<nb::python_error> interrupt;
  if (PyErr_Occurred()) interrupt = std::make_unique<nb::python_error>();

  core::GroupFate fate = core::fate_of(result.ok, result.status);
  // Refused by status, the group still counts as delivered: it is kept in the spool instead.
  if (fate == core::GroupFate::kRefused)
    after.lines.push_back(spool_.keep_refused(target, result, cycle.counts(), cycle.body(), key,
                                              run_end, after.failure));
  text_.release_if_outsized();
  if (fate != core::GroupFate::kRetried) {
    if (!run_end.empty() && run_end_ == run_end) run_end_.clear();  // told
    state_.group_done(key);
    cycle.commit();
    return true;
  }
  std::string error = "feed group POST to " + target + " failed: " + result.error;
  state_.group_failed(key, cycle.counts());
  state_.flush_failed(error);
  if (interrupt) throw *interrupt;
  raise_python(PyExc_ConnectionError, error);
}

nb::object FeedWriter::spool_queued() {
  after_fork_if_needed();
  if (!spool_.has_dir()) {
    if (form_body().empty()) return nb::none();
    raise_python(PyExc_RuntimeError,
                 "this feed writer has no spool folder (spool_dir is None): its queued feeds "
                 "cannot be kept");
  }
  if (!wait_for_other_flush())
    raise_python(PyExc_RuntimeError, "spool_queued() called from within this writer's own flush");

  std::string path = spool_.file_path();
  bool kept = false;
  FlushAftermath after(spool_, url);
  {
    FlushGate::Scope busy(gate_);
    each_group([&](const std::string &key, const KindCounts *front, bool) {
      bool one = spool_group(after, path, key, front);
      kept = kept || one;
      return one;
    });
    state_.queue_spooled();
  }
  after.finish();
  if (!kept) return nb::none();
  return checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
}

bool FeedWriter::spool_group(FlushAftermath &after, const std::string &path, const std::string &key,
                             const KindCounts *front) {
  FlushCycle cycle(flush_parts(), after, key, front);
  bool kept = false;
  std::string run_end = front ? std::string() : run_end_;
  if (!cycle.body().empty() || !run_end.empty()) {
    KindCounts counts = cycle.counts();
    core::Undelivered why;
    why.error = state_.last_error().empty() ? "not sent before the run ended" : state_.last_error();
    spool_.keep(path, url, why, counts, cycle.body(), key,
                "the " + core::feed_count_text(counts) + " still queued", std::string(), run_end);
    if (!run_end.empty() && run_end_ == run_end) run_end_.clear();
    kept = true;
  }
  text_.release_if_outsized();
  cycle.commit();
  return kept;
}

int FeedWriter::tp_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<FeedWriter>(self)->queue_.traverse(visit, arg);
}

int FeedWriter::tp_clear(PyObject *self) {
  if (!nb::inst_ready(self)) return 0;
  nb::inst_ptr<FeedWriter>(self)->queue_.clear();
  return 0;
}

}  // namespace kmp
