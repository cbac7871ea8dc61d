#include "modules/feedpost/feed_writer.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "core/clock.hpp"
#include "core/group_key.hpp"
#include "modules/feedpost/feed_check.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace kmp {

namespace {

// Logged for a write under a key that is not a feed kind. Peers match this text byte for byte:
// it must stay as it is.
constexpr const char *kUnknownKeyText = "{} not exist in queue";

nb::object int_object(long long value) {
  PyObject *v = PyLong_FromLongLong(value);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

}  // namespace

// --- counters ---------------------------------------------------------------------------------

nb::object IntCounter::get() const { return count_.fits() ? int_object(count_.value()) : exact_; }

void IntCounter::set(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));  // an exact int
  if (!index.is_valid()) throw nb::python_error();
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
  nb::object next = nb::steal(
      PyNumber_Add(current.ptr(), one.ptr()));  // exact ints: no Python code
  if (!next.is_valid()) throw nb::python_error();
  set(next);
}

// --- the writer -------------------------------------------------------------------------------

FeedWriter::FeedWriter(std::string url_) : url(std::move(url_)) {}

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
    // from here too.
    TakenGroup group = std::move(in_flight_);
    in_flight_.clear();
    queue_.put_back(group);
  }
}

bool FeedWriter::wait_for_other_flush() {
  return gate_.wait_for_other(connect_timeout_ + timeout_ + 1.0);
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
                                  const std::string &key) {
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
  return http_.post_form(target, body, connect_ms, total_ms, abandon, key);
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
  FlushCycle cycle(flush_parts(), after, front);
  if ((front || skip_if_empty) && cycle.empty()) {
    // Nothing of it is left to post (Python code emptied the lists meanwhile).
    if (front) state_.group_done();
    return false;
  }
  std::string target = url;
  core::PostResult result = post(target, cycle.body(), key);
  // A signal handler that raised left its exception set; it propagates once the feeds are back.
  std::unique_ptr<nb::python_error> interrupt;
  if (PyErr_Occurred()) interrupt = std::make_unique<nb::python_error>();

  core::GroupFate fate = core::fate_of(result.ok, result.status);
  // Refused by status, the group still counts as delivered: it is kept in the spool instead.
  if (fate == core::GroupFate::kRefused)
    after.lines.push_back(
        spool_.keep_refused(target, result, cycle.counts(), cycle.body(), key, after.failure));
  text_.release_if_outsized();
  if (fate != core::GroupFate::kRetried) {
    state_.group_done();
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
  return nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
}

bool FeedWriter::spool_group(FlushAftermath &after, const std::string &path, const std::string &key,
                             const KindCounts *front) {
  FlushCycle cycle(flush_parts(), after, front);
  bool kept = false;
  if (!cycle.body().empty()) {
    KindCounts counts = cycle.counts();
    core::Undelivered why;
    why.error = state_.last_error().empty() ? "not sent before the run ended" : state_.last_error();
    spool_.keep(path, url, why, counts, cycle.body(), key,
                "the " + core::feed_count_text(counts) + " still queued");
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
