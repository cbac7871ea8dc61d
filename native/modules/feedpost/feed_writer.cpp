#include "modules/feedpost/feed_writer.hpp"

#include "bridge/attrs.hpp"
#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "bridge/json_writer.hpp"
#include "core/clock.hpp"
#include "core/form_encode.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kmp {

namespace {

// Logged for a write under a key that is not a feed kind. Peers match this text byte for byte:
// it must stay as it is.
constexpr const char *kUnknownKeyText = "{} not exist in queue";

}  // namespace

PyObject *const *feed_kind_strings() {
  static PyObject *strings[kFeedKindCount] = {};
  if (!strings[0]) {
    for (int i = kFeedKindCount - 1; i >= 0; --i) {
      if (strings[i]) continue;
      strings[i] = intern_name(kFeedKindNames[i]);
    }
  }
  return strings;
}

int feed_kind_index(PyObject *key) {
  PyObject *const *kinds = feed_kind_strings();
  for (int i = 0; i < kFeedKindCount; ++i)
    if (key == kinds[i]) return i;
  if (!PyUnicode_Check(key)) return -1;
  for (int i = 0; i < kFeedKindCount; ++i) {
    int r = PyUnicode_Compare(key, kinds[i]);
    if (r == 0) return i;
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  }
  return -1;
}

// --- process events ---------------------------------------------------------------------------

namespace {

// Bumped in every forked child, so that a writer notices at its next use that it now lives in
// another process than the one that opened its connection.
std::atomic<unsigned> fork_generation{0};
// The thread that runs Python's signal handlers (in a forked child, the thread that forked).
std::atomic<unsigned long> main_thread_ident{0};

void on_fork_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  main_thread_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

}  // namespace

bool on_main_thread() {
  return PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed);
}

void feed_writer_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &on_fork_child); });
  nb::object main = nb::module_::import_("threading").attr("main_thread")();
  main_thread_ident.store(nb::cast<unsigned long>(main.attr("ident")), std::memory_order_relaxed);
}

// --- counters ---------------------------------------------------------------------------------

nb::object IntCounter::get() const {
  if (big_.is_valid()) return big_;
  PyObject *v = PyLong_FromLongLong(small_);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

void IntCounter::set(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));  // an exact int
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    small_ = v;
    big_.reset();
    return;
  }
  big_ = std::move(index);
  big_sign_ = overflow;
}

void IntCounter::increment() {
  if (!big_.is_valid()) {
    if (small_ < LLONG_MAX) {
      ++small_;
      return;
    }
    nb::object v = nb::steal(PyLong_FromLongLong(small_));
    if (!v.is_valid()) throw nb::python_error();
    big_ = std::move(v);
    big_sign_ = 1;
  }
  nb::object one = nb::steal(PyLong_FromLong(1));
  if (!one.is_valid()) throw nb::python_error();
  nb::object next = nb::steal(PyNumber_Add(big_.ptr(), one.ptr()));  // exact ints: no Python code
  if (!next.is_valid()) throw nb::python_error();
  set(next);
}

bool IntCounter::at_least(long long bound) const {
  return big_.is_valid() ? big_sign_ > 0 : small_ >= bound;
}

bool IntCounter::equals(long long value) const { return !big_.is_valid() && small_ == value; }

// --- checking feeds -------------------------------------------------------------------------

namespace {

std::string key_text(nb::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (s) return std::string(s, (size_t)n);
    PyErr_Clear();
  }
  return short_repr(key.ptr());
}

// Both objects are owned here: the reprs below run Python code, which may drop every other
// reference to them.
[[noreturn]] void refuse(nb::handle key_, const std::string &what, nb::handle value_) {
  nb::object key = nb::borrow(key_);
  nb::object value = nb::borrow(value_);
  std::string msg = key_text(key);
  msg += ": ";
  msg += what;
  msg += ", not ";
  msg += Py_TYPE(value.ptr())->tp_name;
  msg += ": ";
  msg += short_repr(value.ptr());
  raise_python(PyExc_TypeError, msg);
}

// Ints whose decimal text Python refuses to produce (sys.get_int_max_str_digits()) are refused
// here, so that the flush can always write them.
bool int_writable(PyObject *v) {
#if PY_VERSION_HEX < 0x030C0000
  // Python never refuses fewer than 640 digits; 70 internal digits of 30 bits stay below that.
  Py_ssize_t size = Py_SIZE(v);
  if (size <= 70 && size >= -70) return true;
#endif
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (!overflow) {
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return true;
  }
  PyObject *text = PyLong_Type.tp_repr(v);
  if (text) {
    Py_DECREF(text);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return false;
  }
  throw nb::python_error();
}

constexpr const char *kValueRule =
    "a feed value must be None, bool, int, float, str or a NumPy number";

// Runs no Python code unless it refuses, so nothing can change `feed` under it.
void check_value(nb::handle key, PyObject *v) {
  PyTypeObject *t = Py_TYPE(v);
  if (t == &PyFloat_Type || t == &PyUnicode_Type || v == Py_None || t == &PyBool_Type) return;
  if (PyLong_Check(v)) {
    if (!int_writable(v)) refuse(key, "an int must have fewer digits than Python will print", v);
    return;
  }
  if (PyFloat_Check(v) || PyUnicode_Check(v)) return;
  switch (numpy_scalar(t)) {
    case NumpyScalar::none: refuse(key, kValueRule, v);
    case NumpyScalar::floating:
      if (!numpy_float_fits_double(v))
        refuse(key, "a NumPy float must have a value that a double holds exactly", v);
      return;
    default: return;
  }
}

// Calls `f(item)` for each item (borrowed) of a list or tuple, the size and item read afresh at
// each step; false when `sequence` is neither.
template <typename F>
bool for_each_element(PyObject *sequence, F &&f) {
  if (PyList_Check(sequence)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) f(PyList_GET_ITEM(sequence, i));
    return true;
  }
  if (PyTuple_Check(sequence)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) f(PyTuple_GET_ITEM(sequence, i));
    return true;
  }
  return false;
}

void check_feed(nb::handle key, PyObject *feed) {
  if (!for_each_element(feed, [&](PyObject *value) { check_value(key, value); }))
    refuse(key, "a feed must be a list or tuple of values", feed);
}

void check_feeds(nb::handle key, nb::handle arr) {
  if (!for_each_element(arr.ptr(), [&](PyObject *feed) { check_feed(key, feed); }))
    refuse(key, "arr must be a list or tuple of feeds", arr.ptr());
}

// The items of `list` as a new tuple. The tuple is made first and filled without any allocation
// in between: a collection that the allocation runs (and the Python code it may call) can neither
// see a half-filled tuple nor change the list under the copy.
nb::object items_of(PyObject *list) {
  for (;;) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    nb::object t = nb::steal(PyTuple_New(n));
    if (!t.is_valid()) throw nb::python_error();
    if (PyList_GET_SIZE(list) != n) continue;  // changed by code the allocation ran
    PyObject **src = ((PyListObject *)list)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_INCREF(src[i]);
      PyTuple_SET_ITEM(t.ptr(), i, src[i]);
    }
    return t;
  }
}

// `arr` as it is now, held so that nothing added later is taken.
nb::object feeds_of(nb::handle arr) {
  if (PyTuple_Check(arr.ptr())) return nb::borrow(arr);
  return items_of(arr.ptr());
}

// Appends the feeds of `feeds` (a list or tuple) to `list`; runs no Python code.
void append_feeds(PyObject *list, PyObject *feeds) {
  bool is_list = PyList_Check(feeds);
  Py_ssize_t n = is_list ? PyList_GET_SIZE(feeds) : PyTuple_GET_SIZE(feeds);
  int rc = 0;
  if (n == 1) {
    rc = PyList_Append(list, is_list ? PyList_GET_ITEM(feeds, 0) : PyTuple_GET_ITEM(feeds, 0));
  } else if (n) {
    Py_ssize_t end = PyList_GET_SIZE(list);
    rc = PyList_SetSlice(list, end, end, feeds);
  }
  if (rc < 0) throw nb::python_error();
}

}  // namespace

namespace {

// A new queue: the lists are made first, the dict last.
nb::object new_queue() {
  PyObject *const *kinds = feed_kind_strings();
  std::array<nb::object, kFeedKindCount> lists;
  for (auto &list : lists) {
    list = nb::steal(PyList_New(0));
    if (!list.is_valid()) throw nb::python_error();
  }
  nb::object queue = nb::steal(PyDict_New());
  if (!queue.is_valid()) throw nb::python_error();
  for (int i = 0; i < kFeedKindCount; ++i)
    if (PyDict_SetItem(queue.ptr(), kinds[i], lists[i].ptr()) < 0) throw nb::python_error();
  return queue;
}

[[noreturn]] void raise_not_a_list(int kind, PyObject *value) {
  raise_python(PyExc_TypeError, std::string("feeds_queue['") + kFeedKindNames[kind] +
                                    "'] must be a list, not " + Py_TYPE(value)->tp_name);
}

}  // namespace

// --- the writer -------------------------------------------------------------------------------

void TakenGroup::clear() noexcept {
  for (int k = 0; k < count; ++k) kinds[k] = Kind{};
  count = 0;
}

FeedWriter::FeedWriter(std::string url_) : url(std::move(url_)) {
  fork_generation_ = fork_generation.load(std::memory_order_relaxed);
  queue_ = new_queue();
  last_flush_time = core::wall_clock_now();
}

nb::object FeedWriter::feeds_queue() {
  if (!queue_.is_valid()) queue_ = new_queue();
  return queue_;
}

void FeedWriter::set_feeds_queue(nb::handle queue) {
  if (!PyDict_Check(queue.ptr()))
    raise_python(PyExc_TypeError,
                 std::string("feeds_queue must be a dict, not ") + Py_TYPE(queue.ptr())->tp_name);
  queue_ = nb::borrow(queue);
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

PyObject *FeedWriter::cached_list(int kind) const {
#if PY_VERSION_HEX < 0x030C0000
  PyObject *queue = queue_.ptr();
  if (queue && queue == cached_queue_ && ((PyDictObject *)queue)->ma_version_tag == cached_version_)
    return cached_lists_[kind].ptr();  // nullptr when not cached yet
#endif
  (void)kind;
  return nullptr;
}

nb::object FeedWriter::queue_list(int kind, bool create) {
  // A key's __eq__ may replace feeds_queue during the lookup: the list is then looked up again in
  // the new queue (a few times at most, against a key that replaces it at every lookup).
  for (int attempt = 0;; ++attempt) {
    nb::object queue = feeds_queue();  // owned for the length of the lookup
    nb::object list = queue_list_in(queue, kind, create);
    if (attempt == 3 || queue_.is(queue)) return list;
  }
}

nb::object FeedWriter::queue_list_in(const nb::object &queue, int kind, bool create) {
#if PY_VERSION_HEX < 0x030C0000
  // The dict's version tag changes with every change to it, so an unchanged tag means the cached
  // lists are still the ones it holds.
  uint64_t version = ((PyDictObject *)queue.ptr())->ma_version_tag;
  if (queue.ptr() == cached_queue_ && version == cached_version_ && cached_lists_[kind].is_valid())
    return cached_lists_[kind];
  if (queue.ptr() != cached_queue_ || version != cached_version_) {
    for (auto &list : cached_lists_) list.reset();
    cached_queue_ = queue.ptr();
    cached_version_ = version;
  }
#endif
  PyObject *name = feed_kind_strings()[kind];
  PyObject *found = PyDict_GetItemWithError(queue.ptr(), name);  // may run a key's __eq__
  nb::object list = nb::borrow(found);
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    if (!create) return list;
    list = nb::steal(PyList_New(0));
    if (!list.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(queue.ptr(), name, list.ptr()) < 0) throw nb::python_error();
  } else if (!PyList_Check(found)) {
    raise_not_a_list(kind, found);
  }
#if PY_VERSION_HEX < 0x030C0000
  if (queue.ptr() == cached_queue_ &&
      ((PyDictObject *)queue.ptr())->ma_version_tag == cached_version_)
    cached_lists_[kind] = list;
#endif
  return list;
}

inline bool FeedWriter::flush_policy_due(bool portfolio_feed, bool portfolio_counted) const {
  auto since_last_flush = [this](double interval) {
    return core::wall_clock_passed(last_flush_time, interval);
  };
  return core::FlushPolicy::due(spool_.retry, since_last_flush, cnt, portfolio_feed_counter,
                                portfolio_feed, portfolio_counted);
}

bool FeedWriter::should_flush_at_write(bool portfolio_feed) const {
  // As should_flush() will answer once this write's portfolio feed is counted.
  return flush_policy_due(portfolio_feed, false);
}

bool FeedWriter::should_flush(bool portfolio_feed) const {
  return flush_policy_due(portfolio_feed, true);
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
  PyObject *target = kind >= 0 ? cached_list(kind) : nullptr;
  nb::object looked_up;
  if (kind >= 0 && !target) {
    looked_up = queue_list(kind, false);
    target = looked_up.ptr();
  }
  // While a flush is under way (another thread's POST, or this thread's own flush re-entered),
  // a write only queues.
  bool flush_due = !flushing_ && should_flush_at_write(portfolio_feed);
  if (!flush_due && target) {
    check_feeds(key, arr);
    if (portfolio_feed) portfolio_feed_counter.increment();
    cnt.increment();
    append_feeds(target, arr.ptr());
    return;
  }

  // Python code runs before the feeds are queued (the copy's allocation may already run some):
  // the copy is what gets checked and queued.
  if (!PyList_Check(arr.ptr()) && !PyTuple_Check(arr.ptr())) check_feeds(key, arr);  // refuses
  nb::object feeds = feeds_of(arr);
  check_feeds(key, feeds);
  if (portfolio_feed) portfolio_feed_counter.increment();
  flush_due = !flushing_ && should_flush(portfolio_feed);
  std::exception_ptr failure;
  if (flush_due) {
    try {
      flush();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  cnt.increment();
  // The feeds are queued even when the flush failed, so that nothing is lost.
  try {
    if (kind >= 0)
      append_feeds(queue_list(kind, true).ptr(), feeds.ptr());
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
  unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (generation == fork_generation_) return;
  fork_generation_ = generation;
  http_.forget_connection();
  if (flushing_ && flush_thread_ != PyThread_get_thread_ident()) {
    // The thread of that flush does not exist in this process: its group goes back to be sent
    // from here too.
    flushing_ = false;
    flush_thread_ = 0;
    TakenGroup group = std::move(in_flight_);
    in_flight_.clear();
    put_back(group);
  }
}

bool FeedWriter::wait_for_other_flush() {
  if (!flushing_) return true;
  if (flush_thread_ == PyThread_get_thread_ident()) return false;
  using Clock = std::chrono::steady_clock;
  auto limit = std::chrono::duration<double>(connect_timeout_ + timeout_ + 1.0);
  bool main = on_main_thread();
  uint64_t serial = 0;
  Clock::time_point deadline;
  long pause_ns = 200000;
  while (flushing_) {
    if (serial != flush_serial_) {
      // Each flush that another thread starts meanwhile gets its own time-outs.
      serial = flush_serial_;
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    }
    if (Clock::now() > deadline)
      raise_python(PyExc_TimeoutError,
                   "another thread's flush of this FeedWriter did not end within " +
                       std::to_string((long)std::ceil(limit.count())) + " s");
    {
      GilRelease unlocked;
      timespec ts{0, pause_ns};
      nanosleep(&ts, nullptr);
    }
    if (main && PyErr_CheckSignals() != 0) throw nb::python_error();
    pause_ns = std::min(pause_ns * 2, 5000000L);
  }
  return true;
}

void FeedWriter::take_group(TakenGroup &group) {
  for (int i = 0; i < kFeedKindCount; ++i) {
    nb::object list = queue_list(i, false);  // may run Python code
    if (!list.is_valid() || PyList_GET_SIZE(list.ptr()) == 0) continue;
    nb::object feeds = items_of(list.ptr());
    // Nothing ran since the copy: the list still starts with exactly these feeds.
    if (PyList_SetSlice(list.ptr(), 0, PyTuple_GET_SIZE(feeds.ptr()), nullptr) < 0)
      throw nb::python_error();
    TakenGroup::Kind &k = group.kinds[group.count++];
    k.kind = i;
    k.list = std::move(list);
    k.feeds = std::move(feeds);
  }
}

void FeedWriter::put_back(TakenGroup &group) noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  for (int k = 0; k < group.count; ++k) {
    TakenGroup::Kind &taken = group.kinds[k];
    if (!taken.feeds.is_valid() || PyTuple_GET_SIZE(taken.feeds.ptr()) == 0) continue;
    // The kind's list now, which Python code may have replaced meanwhile; else the one they
    // came from.
    nb::object list;
    try {
      list = queue_list(taken.kind, true);
    } catch (nb::python_error &e) {
      e.discard_as_unraisable("putting back the feeds of a failed feed group");
    } catch (...) {
    }
    if (!list.is_valid()) list = taken.list;
    if (PyList_SetSlice(list.ptr(), 0, 0, taken.feeds.ptr()) < 0 &&
        (list.is(taken.list) || PyList_SetSlice(taken.list.ptr(), 0, 0, taken.feeds.ptr()) < 0))
      PyErr_WriteUnraisable(taken.feeds.ptr());
  }
  group.clear();
  PyErr_Restore(type, value, trace);
}

namespace {

// Whether an exception raised while writing a feed means that JSON cannot carry it (rather than
// an interrupt or a lack of memory, which end the flush).
bool cannot_carry(nb::python_error &e) {
  return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError);
}

std::string error_text(nb::python_error &e) {
  std::string text = Py_TYPE(e.value().ptr())->tp_name;
  std::string detail = short_repr(e.value().ptr(), 300);
  return text + ": " + detail;
}

}  // namespace

void FeedWriter::serialise(TakenGroup &group, std::string &body, std::string &json) {
  body.clear();
  for (int k = 0; k < group.count; ++k) {
    TakenGroup::Kind &taken = group.kinds[k];
    nb::object feeds = taken.feeds;  // owned: the feeds' values may run Python code
    Py_ssize_t n = PyTuple_GET_SIZE(feeds.ptr());
    json.clear();
    bool any = false;
    {
      JsonWriter w(json);
      w.put('[');
      for (Py_ssize_t i = 0; i < n; ++i) {
        size_t mark = w.size();
        if (any) w.put(',');
        try {
          w.value(PyTuple_GET_ITEM(feeds.ptr(), i));
          any = true;
        } catch (nb::python_error &e) {
          if (!cannot_carry(e)) throw;
          w.truncate(mark);
          group.kinds[k].set_aside.emplace_back(i, error_text(e));
        }
      }
      w.put(']');
    }
    if (!any) continue;
    if (!body.empty()) body += '&';
    body += kFeedKindNames[taken.kind];
    body += '=';
    core::append_form_component(body, json);
  }
}

std::vector<SetAsideFeed> FeedWriter::drop_set_aside(TakenGroup &group) {
  std::vector<SetAsideFeed> aside;
  std::array<nb::object, kFeedKindCount> kept;
  for (int k = 0; k < group.count; ++k) {
    TakenGroup::Kind &taken = group.kinds[k];
    if (taken.set_aside.empty()) continue;
    PyObject *feeds = taken.feeds.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(feeds);
    nb::object t = nb::steal(PyTuple_New(n - (Py_ssize_t)taken.set_aside.size()));
    if (!t.is_valid()) throw nb::python_error();
    size_t next = 0;
    Py_ssize_t out = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *feed = PyTuple_GET_ITEM(feeds, i);
      if (next < taken.set_aside.size() && taken.set_aside[next].first == i) {
        aside.push_back(SetAsideFeed{taken.kind, nb::borrow(feed), taken.set_aside[next].second});
        ++next;
        continue;
      }
      Py_INCREF(feed);
      PyTuple_SET_ITEM(t.ptr(), out++, feed);
    }
    kept[k] = std::move(t);
  }
  for (int k = 0; k < group.count; ++k) {
    if (!kept[k].is_valid()) continue;
    group.kinds[k].feeds = std::move(kept[k]);
    group.kinds[k].set_aside.clear();
  }
  return aside;
}

// What a flush leaves for after its own work: the feeds it let go (their release may run
// Python code), the feeds it set aside (spooled and logged) and its error lines (a refused
// group). Declared before the flush's busy state, so that it runs once that state is cleared and
// nothing of it can re-enter the flush: a log line is itself a log feed written to this writer.
struct FlushAftermath {
  explicit FlushAftermath(FeedWriter &w) : writer(w) {}
  ~FlushAftermath() { finish(); }
  FlushAftermath(const FlushAftermath &) = delete;
  FlushAftermath &operator=(const FlushAftermath &) = delete;

  void finish() noexcept;
  // Raises what the flush could not keep (a refused group the spool could not take), once the
  // lines are logged.
  void raise_failure();

  FeedWriter &writer;
  TakenGroup released;
  std::vector<SetAsideFeed> aside;
  std::vector<std::string> lines;
  std::optional<nb::python_error> failure;
};

void FlushAftermath::finish() noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  released.clear();
  for (SetAsideFeed &f : aside) {
    try {
      writer.set_aside_feed(f.kind, f.feed, f.why);
    } catch (nb::python_error &e) {
      e.discard_as_unraisable("keeping a feed that was set aside");
    } catch (...) {
    }
  }
  aside.clear();
  for (const std::string &line : lines) {
    try {
      log_system_error(line);
    } catch (nb::python_error &e) {
      e.discard_as_unraisable("logging an undelivered feed group");
    } catch (...) {
    }
  }
  lines.clear();
  PyErr_Restore(type, value, trace);
}

void FlushAftermath::raise_failure() {
  if (!failure) return;
  nb::python_error e = std::move(*failure);
  failure.reset();
  throw e;
}

namespace {

struct BusyScope {
  bool &flag;
  unsigned long &thread;
  BusyScope(bool &f, unsigned long &t) : flag(f), thread(t) {
    flag = true;
    thread = PyThread_get_thread_ident();
  }
  ~BusyScope() {
    flag = false;
    thread = 0;
  }
};

KindCounts kind_counts(const TakenGroup &group) {
  KindCounts counts{};
  for (int k = 0; k < group.count; ++k) {
    const TakenGroup::Kind &taken = group.kinds[k];
    if (taken.feeds.is_valid()) counts[taken.kind] = PyTuple_GET_SIZE(taken.feeds.ptr());
  }
  return counts;
}

}  // namespace

// Puts a taken feed group back at the front of its lists unless the POST succeeded, whatever
// ends the flush (a failure while the lists are cut included).
class GroupGuard {
 public:
  GroupGuard(FeedWriter &w, FlushAftermath &after) : w_(w), after_(after) {}
  ~GroupGuard() {
    if (committed_)
      std::swap(after_.released, w_.in_flight_);  // let go once the flush is over
    else
      w_.put_back(w_.in_flight_);
    w_.in_flight_.clear();
  }
  void commit() { committed_ = true; }

 private:
  FeedWriter &w_;
  FlushAftermath &after_;
  bool committed_ = false;
};

void FeedWriter::release_buffers_if_outsized() {
  // A rare giant group does not keep its memory for the writer's life.
  constexpr size_t kKeep = (size_t)1 << 20;
  if (body_.capacity() > kKeep) std::string().swap(body_);
  if (json_.capacity() > kKeep) std::string().swap(json_);
}

std::string FeedWriter::form_body() {
  TakenGroup group;
  for (int i = 0; i < kFeedKindCount; ++i) {
    nb::object list = queue_list(i, false);
    if (!list.is_valid() || PyList_GET_SIZE(list.ptr()) == 0) continue;
    TakenGroup::Kind &k = group.kinds[group.count++];
    k.kind = i;
    k.feeds = items_of(list.ptr());
  }
  std::string body, json;
  serialise(group, body, json);
  return body;
}

void FeedWriter::flush() {
  after_fork_if_needed();
  if (!wait_for_other_flush()) return;  // re-entered from this thread's flush: feeds stay queued

  FlushAftermath after(*this);
  post_queued(after);
  after.finish();
  after.raise_failure();
}

void FeedWriter::prepare_group(FlushAftermath &after) {
  take_group(in_flight_);
  serialise(in_flight_, body_, json_);
  after.aside = drop_set_aside(in_flight_);
}

void FeedWriter::post_queued(FlushAftermath &after) {
  BusyScope busy(flushing_, flush_thread_);
  ++flush_serial_;
  GroupGuard guard(*this, after);
  prepare_group(after);

  std::string target = url;
  long connect_ms = core::to_ms(connect_timeout_);
  long total_ms = core::to_ms(timeout_);
  core::PostResult result;
  if (target.find('\0') != std::string::npos) {
    result.error = "the URL contains a NUL character";
  } else {
    // Code run during the take or the serialisation may have forked this very thread.
    after_fork_if_needed();
    unsigned generation = fork_generation_;
    bool main = on_main_thread();
    GilRelease unlocked;
    core::AbortCheck abandon = [&] {
      // A fork from a signal handler leaves the child inside this POST: it must not go on.
      if (fork_generation.load(std::memory_order_relaxed) != generation) return true;
      return main && unlocked.pending_signal_raised();
    };
    result = http_.post_form(target, body_, connect_ms, total_ms, abandon);
  }
  // A signal handler that raised left its exception set; it propagates once the feeds are back.
  std::unique_ptr<nb::python_error> interrupt;
  if (PyErr_Occurred()) interrupt = std::make_unique<nb::python_error>();

  if (result.ok) {
    // Refused by status, the group still counts as delivered: it is kept in the spool instead.
    if (!status_2xx(result.status))
      after.lines.push_back(
          spool_refused_group(target, result, kind_counts(in_flight_), after.failure));
    release_buffers_if_outsized();
    note_answered_post();
    guard.commit();
    last_flush_time = core::wall_clock_now();
    cnt.reset();
    return;
  }
  release_buffers_if_outsized();
  std::string error = "feed group POST to " + target + " failed: " + result.error;
  note_failed_post(error);
  if (interrupt) throw *interrupt;
  raise_python(PyExc_ConnectionError, error);
}

nb::object FeedWriter::spool_queued() {
  after_fork_if_needed();
  if (!spool_.dir) {
    if (form_body().empty()) return nb::none();
    raise_python(PyExc_RuntimeError,
                 "this feed writer has no spool folder (spool_dir is None): its queued feeds "
                 "cannot be kept");
  }
  if (!wait_for_other_flush())
    raise_python(PyExc_RuntimeError, "spool_queued() called from within this writer's own flush");

  std::string path = core::spool_file_path(*spool_.dir, spool_name);
  bool kept = false;
  FlushAftermath after(*this);
  {
    BusyScope busy(flushing_, flush_thread_);
    ++flush_serial_;
    GroupGuard guard(*this, after);
    prepare_group(after);
    if (!body_.empty()) {
      KindCounts counts = kind_counts(in_flight_);
      core::Undelivered why;
      why.error = spool_.last_error.empty() ? "not sent before the run ended" : spool_.last_error;
      keep_in_spool(path, url, why, counts, body_,
                    "the " + feed_count_text(counts) + " still queued");
      kept = true;
    }
    release_buffers_if_outsized();
    guard.commit();
    cnt.reset();
  }
  after.finish();
  if (!kept) return nb::none();
  return nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
}

int FeedWriter::tp_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  FeedWriter *w = nb::inst_ptr<FeedWriter>(self);
  Py_VISIT(w->queue_.ptr());
  for (auto &list : w->cached_lists_) Py_VISIT(list.ptr());
  return 0;
}

int FeedWriter::tp_clear(PyObject *self) {
  if (!nb::inst_ready(self)) return 0;
  FeedWriter *w = nb::inst_ptr<FeedWriter>(self);
  w->queue_.reset();
  for (auto &list : w->cached_lists_) list.reset();
  w->cached_queue_ = nullptr;
  return 0;
}

}  // namespace kmp
