/*
 * Buffers feeds in a Python dict with a list per kind and posts them as one form whose fields hold
 * JSON. A write checks its feeds, flushes what was queued earlier if that is due, then queues its
 * own. A flush copies the lists, empties them and posts with the GIL released, so other threads
 * can go on writing; if the post fails, the copies return to the front of the lists. The flushing_
 * flag admits one flush or group take at a time, which also protects the reused body and JSON
 * buffers.
 */
#include "bridge/gil.hpp"
#include "bridge/feed_writer.hpp"

#include "bridge/errors.hpp"
#include "bridge/json_writer.hpp"
#include "core/form_encode.hpp"

#include <array>
#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

namespace kmp {

// The order must match FeedKind, because kinds are used as indexes here. The names serve both as
// the queue's dict keys and as the form's field names.
const char *const kFeedKindNames[kFeedKindCount] = {
    "risk_feeds", "account_feeds", "position_feeds", "plot_feeds",
    "log_feeds",  "trade_feeds",   "portfolio_feeds",
};

// Filled from the last slot down to slot 0, so a set slot 0 proves that the whole table is ready.
// If one string cannot be made, the next call keeps those already there and carries on.
PyObject *const *feed_kind_strings() {
  static PyObject *strings[kFeedKindCount] = {};
  if (!strings[0]) {
    for (int i = kFeedKindCount - 1; i >= 0; --i) {
      if (strings[i]) continue;
      strings[i] = PyUnicode_InternFromString(kFeedKindNames[i]);
      if (!strings[i]) throw nb::python_error();
    }
  }
  return strings;
}

// Interned keys match by pointer in the first loop; the text comparison is for equal strings that
// are different objects. A key that is not a str gives -1 without an error.
int feed_kind_index(PyObject *key) {
  PyObject *const *kinds = feed_kind_strings();
  for (int i = 0; i < kFeedKindCount; ++i)
    if (key == kinds[i]) return i;
  if (!PyUnicode_Check(key)) return -1;
  for (int i = 0; i < kFeedKindCount; ++i) {
    int r = PyUnicode_Compare(key, kinds[i]);
    if (r == 0) return i;
    // PyUnicode_Compare returns -1 both for "less than" and for an error, so the error indicator
    // has to decide.
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  }
  return -1;
}

double wall_clock_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

namespace {

// The coarse clock never runs ahead of the exact one and lags it by less than its resolution (a
// scheduler tick), so a coarse reading well short of the interval settles the question.
constexpr double kCoarseMargin = 0.25;

// Accepts a resolution of up to 20 ms, far inside the 0.25 s margin; otherwise the exact clock is
// used alone.
bool coarse_clock_usable() {
  timespec res;
  if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return false;
  return res.tv_sec == 0 && res.tv_nsec <= 20000000;
}

}  // namespace

// With an interval of 3 s, a coarse reading of 2.75 s or less answers false at once, while 2.8 s
// goes on to the exact clock. The final test is strict, so exactly 3 s has not passed yet.
bool wall_clock_passed(double since, double interval) {
  static const bool coarse_ok = coarse_clock_usable();
  if (coarse_ok) {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0 &&
        (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9 - since <= interval - kCoarseMargin)
      return false;
  }
  return wall_clock_now() - since > interval;
}

namespace {

std::string key_text(nb::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (s) return std::string(s, (size_t)n);
    // A str with lone surrogates has no UTF-8 form; the error is dropped and the repr is used
    // instead.
    PyErr_Clear();
  }
  return short_repr(key.ptr());
}

[[noreturn]] void refuse(nb::handle key, const std::string &what, PyObject *value) {
  std::string msg = key_text(key);
  msg += ": ";
  msg += what;
  msg += ", not ";
  msg += Py_TYPE(value)->tp_name;
  msg += ": ";
  msg += short_repr(value);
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
  // Larger values are tried out with int's own repr, so an override in a subclass does not run. A
  // ValueError here is the digit limit; other errors, such as lack of memory, propagate.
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

// The exact common types are tested first because this runs for each value of a write; subclasses
// and NumPy scalars take the slower tests below.
bool is_feed_value(PyObject *v) {
  PyTypeObject *t = Py_TYPE(v);
  if (t == &PyFloat_Type || t == &PyUnicode_Type || v == Py_None || t == &PyBool_Type) return true;
  if (PyLong_Check(v)) return int_writable(v);
  if (PyFloat_Check(v) || PyUnicode_Check(v)) return true;
  return numpy_scalar(t) != NumpyScalar::none;
}

// An empty feed passes. The last branch does not return, so items and n are set whenever the loop
// is reached.
void check_feed(nb::handle key, PyObject *feed) {
  PyObject *const *items;
  Py_ssize_t n;
  if (PyList_Check(feed)) {
    items = ((PyListObject *)feed)->ob_item;
    n = PyList_GET_SIZE(feed);
  } else if (PyTuple_Check(feed)) {
    items = ((PyTupleObject *)feed)->ob_item;
    n = PyTuple_GET_SIZE(feed);
  } else {
    refuse(key, "a feed must be a list or tuple of values", feed);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = items[i];
    if (!is_feed_value(v))
      refuse(key, "a feed value must be None, bool, int, float, str or a NumPy number", v);
  }
}

void check_feeds(nb::handle key, nb::handle arr) {
  PyObject *a = arr.ptr();
  if (PyList_Check(a)) {
    // No Python code runs while checking (NumPy is only asked for its types), so the list
    // cannot change under the loop.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) check_feed(key, PyList_GET_ITEM(a, i));
  } else if (PyTuple_Check(a)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) check_feed(key, PyTuple_GET_ITEM(a, i));
  } else {
    refuse(key, "arr must be a list or tuple of feeds", a);
  }
}

// Rounds up, so a tiny positive timeout does not become 0: 0.0004 s gives 1 ms and 2.5 s gives
// 2500 ms. Infinity and huge values are capped at 1e9 ms before the cast, which could not hold
// them safely.
long to_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (ms > 1e9) return 1000000000L;
  return ms < 1.0 ? 1L : (long)ms;
}

nb::object new_queue() {
  nb::dict queue;
  PyObject *const *kinds = feed_kind_strings();
  for (int i = 0; i < kFeedKindCount; ++i) queue[nb::handle(kinds[i])] = nb::list();
  return std::move(queue);
}

}  // namespace

FeedWriter::FeedWriter(std::string url_) : url(std::move(url_)) {
  core::http_global_init();
  queue_ = new_queue();
  // The flush interval starts at construction, so the first write is not overdue by the clock.
  last_flush_time = wall_clock_now();
}

nb::object FeedWriter::feeds_queue() {
  // tp_clear can leave the queue unset, and a fresh one is then made on demand.
  if (!queue_.is_valid()) queue_ = new_queue();
  return queue_;
}

void FeedWriter::set_feeds_queue(nb::handle queue) {
  if (!PyDict_Check(queue.ptr()))
    raise_python(PyExc_TypeError, std::string("feeds_queue must be a dict, not ") +
                                      Py_TYPE(queue.ptr())->tp_name);
  // The caller's dict itself is kept, not a copy. Its contents are not checked here: a missing
  // kind is allowed, and a value that is not a list is refused when it is used.
  queue_ = nb::borrow(queue);
}

void FeedWriter::set_connect_timeout(double seconds) {
  // Written as a negated comparison so that NaN is refused as well.
  if (!(seconds > 0)) raise_python(PyExc_ValueError, "connect_timeout must be a positive number of seconds");
  connect_timeout_ = seconds;
}

void FeedWriter::set_timeout(double seconds) {
  if (!(seconds > 0)) raise_python(PyExc_ValueError, "timeout must be a positive number of seconds");
  timeout_ = seconds;
}

PyObject *FeedWriter::queue_list(int kind, bool create) {
  PyObject *queue = feeds_queue().ptr();
#if PY_VERSION_HEX < 0x030C0000
  // The dict's version tag changes with every change to it, so an unchanged tag means the cached
  // lists are still the ones it holds.
  uint64_t version = ((PyDictObject *)queue)->ma_version_tag;
  if (queue == cached_queue_ && version == cached_version_ && cached_lists_[kind].is_valid())
    return cached_lists_[kind].ptr();
  if (queue != cached_queue_ || version != cached_version_) {
    // One tag covers the whole dict, so any change to it drops the cached lists of all kinds.
    for (auto &list : cached_lists_) list.reset();
    cached_queue_ = queue;
    cached_version_ = version;
  }
#endif
  PyObject *name = feed_kind_strings()[kind];
  PyObject *list = PyDict_GetItemWithError(queue, name);
  if (!list) {
    if (PyErr_Occurred()) throw nb::python_error();
    if (!create) return nullptr;
    nb::list fresh;
    if (PyDict_SetItem(queue, name, fresh.ptr()) < 0) throw nb::python_error();
    // Looked up again because fresh gives up its reference on return; the pointer handed out is
    // borrowed from the dict.
    return PyDict_GetItemWithError(queue, name);
  }
  if (!PyList_Check(list))
    raise_python(PyExc_TypeError, std::string("feeds_queue['") + kFeedKindNames[kind] +
                                      "'] must be a list, not " + Py_TYPE(list)->tp_name);
#if PY_VERSION_HEX < 0x030C0000
  // Stored only while the tag is still the one recorded above, so a list is not cached against a
  // dict that changed meanwhile.
  if (queue == cached_queue_ && ((PyDictObject *)queue)->ma_version_tag == cached_version_)
    cached_lists_[kind] = nb::borrow(list);
#endif
  return list;
}

// cnt holds earlier writes only, so after 100 of them the next write triggers the flush. The
// portfolio rule holds when the counter is exactly 2, with the current write already counted, and
// not at 3 or more.
bool FeedWriter::should_flush(bool portfolio_feed) const {
  if (spool_.reporting || !spool_.retry.due()) return false;  // spool hook: back-off, error line
  return wall_clock_passed(last_flush_time, kFlushInterval) || cnt >= kThreshold ||
         (portfolio_feed && portfolio_feed_counter == 2);
}

void FeedWriter::write(nb::handle key, nb::handle arr) {
  write_checked(feed_kind_index(key.ptr()), key, arr);
}

void FeedWriter::write_kind(int kind, nb::handle arr) {
  if (kind < 0 || kind >= kFeedKindCount) raise_python(PyExc_ValueError, "no such feed kind");
  write_checked(kind, nb::handle(feed_kind_strings()[kind]), arr);
}

// Checking comes first, so a refused write changes neither queue nor counters. The flush runs
// before the new feeds are queued, so they belong to the next group.
void FeedWriter::write_checked(int kind, nb::handle key, nb::handle arr) {
  check_feeds(key, arr);
  nb::object target;
  // The reference keeps the list alive across the flush, during which other threads may run and
  // change the queue.
  if (kind >= 0) target = nb::borrow(queue_list(kind, true));

  bool portfolio_feed = kind == kPortfolioFeeds;
  if (portfolio_feed) ++portfolio_feed_counter;
  std::exception_ptr failure;
  // While another thread's flush is posting, this write only queues; that flush resets the batch.
  if (!flushing_ && should_flush(portfolio_feed)) {
    try {
      flush();
    } catch (...) {
      // Held back until the feeds are queued, then rethrown at the end.
      failure = std::current_exception();
    }
  }
  ++cnt;
  // The feeds are queued even when the flush failed, so that nothing is lost.
  if (target.is_valid()) {
    PyObject *list = target.ptr();
    PyObject *a = arr.ptr();
    int rc;
    Py_ssize_t n = PyList_Check(a) ? PyList_GET_SIZE(a) : PyTuple_GET_SIZE(a);
    if (n == 1) {
      rc = PyList_Append(list, PyList_Check(a) ? PyList_GET_ITEM(a, 0) : PyTuple_GET_ITEM(a, 0));
    } else {
      Py_ssize_t end = PyList_GET_SIZE(list);
      // Assigning to the empty slice at the end appends all feeds in one call; an empty arr leaves
      // the list alone.
      rc = n ? PyList_SetSlice(list, end, end, a) : 0;
    }
    if (rc < 0 && !failure) throw nb::python_error();
  } else {
    try {
      log_unknown_key(key);
    } catch (...) {
      if (!failure) throw;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void FeedWriter::log_unknown_key(nb::handle key) {
  nb::object message = nb::str("{} not exist in queue").attr("format")(key);
  nb::module_::import_("kelvane.utils.logger").attr("user_system_log").attr("error")(message);
}

namespace {

// One kind's part of a group. The copied items are what goes back after a failure, and the list
// reference keeps a place to put them even if the queue was replaced.
struct Taken {
  int kind = 0;
  nb::object list;   // the list the feeds came from
  nb::object items;  // the feeds themselves, a new list
};

// Clears the flag on every way out of the scope, exceptions included.
struct BusyFlag {
  bool &flag;
  explicit BusyFlag(bool &f) : flag(f) { flag = true; }
  ~BusyFlag() { flag = false; }
};

// Serialises every non-empty kind into `body`, copying the feeds into `taken`; the queue lists
// are not touched, so a failure here loses nothing.
int build_group(nb::handle queue, std::string &body, std::string &json,
                std::array<Taken, kFeedKindCount> &taken) {
  PyObject *const *kinds = feed_kind_strings();
  body.clear();
  int count = 0;
  for (int i = 0; i < kFeedKindCount; ++i) {
    PyObject *list = PyDict_GetItemWithError(queue.ptr(), kinds[i]);
    if (!list) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    if (!PyList_Check(list))
      raise_python(PyExc_TypeError, std::string("feeds_queue['") + kFeedKindNames[i] +
                                        "'] must be a list, not " + Py_TYPE(list)->tp_name);
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) continue;
    // The JSON is made from this copy, so the text sent and the feeds later removed or restored
    // are the same n items.
    nb::object items = nb::steal(PyList_GetSlice(list, 0, n));
    if (!items.is_valid()) throw nb::python_error();
    json.clear();
    append_json(json, items, JsonStyle{false});
    if (!body.empty()) body += '&';
    body += kFeedKindNames[i];
    body += '=';
    core::append_form_component(body, json);
    // Slots are filled without gaps: if only risk_feeds and trade_feeds hold feeds, they take
    // slots 0 and 1 and the count is 2.
    taken[count].kind = i;
    taken[count].list = nb::borrow(list);
    taken[count].items = std::move(items);
    ++count;
  }
  return count;
}

// Kinds that are not in the group keep a count of 0.
KindCounts kind_counts(const std::array<Taken, kFeedKindCount> &taken, int count) {
  KindCounts counts{};
  for (int k = 0; k < count; ++k) counts[taken[k].kind] = PyList_GET_SIZE(taken[k].items.ptr());
  return counts;
}

}  // namespace

std::string FeedWriter::form_body() {
  std::array<Taken, kFeedKindCount> taken;
  // Local buffers rather than body_ and json_, which a flush in another thread may be posting from
  // at this moment.
  std::string body, json;
  build_group(feeds_queue(), body, json, taken);
  return body;
}

bool FeedWriter::take_queued_group(
    const std::function<void(const std::string &, const KindCounts &)> &keep) {
  if (flushing_)
    raise_python(PyExc_RuntimeError,
                 "a flush of this FeedWriter is already under way in another thread");
  BusyFlag busy(flushing_);
  std::array<Taken, kFeedKindCount> taken;
  std::string body, json;
  int count = build_group(feeds_queue(), body, json, taken);
  if (count == 0) return false;
  // The lists are emptied before keep runs, so feeds written during it stay out of this group.
  // Only the first n items go.
  for (int k = 0; k < count; ++k) {
    Py_ssize_t n = PyList_GET_SIZE(taken[k].items.ptr());
    if (PyList_SetSlice(taken[k].list.ptr(), 0, n, nullptr) < 0) throw nb::python_error();
  }
  try {
    keep(body, kind_counts(taken, count));
  } catch (...) {
    for (int k = 0; k < count; ++k) {
      PyObject *list = nullptr;
      try {
        // Looks the list up afresh, since the queue may have been replaced meanwhile; if that
        // fails, the original list takes the feeds.
        list = queue_list(taken[k].kind, true);
      } catch (nb::python_error &) {
        list = taken[k].list.ptr();
      }
      // An error here is cleared so that the caller gets the exception from keep.
      if (PyList_SetSlice(list, 0, 0, taken[k].items.ptr()) < 0) PyErr_Clear();
    }
    throw;
  }
  cnt = 0;
  return true;
}

void FeedWriter::flush() {
  if (flushing_)
    raise_python(PyExc_RuntimeError,
                 "a flush of this FeedWriter is already under way in another thread");
  BusyFlag busy(flushing_);

  std::array<Taken, kFeedKindCount> taken;
  int count = build_group(feeds_queue(), body_, json_, taken);
  for (int k = 0; k < count; ++k) {
    Py_ssize_t n = PyList_GET_SIZE(taken[k].items.ptr());
    // Removed while the GIL is still held, so whatever other threads add during the post is left
    // for the next group.
    if (PyList_SetSlice(taken[k].list.ptr(), 0, n, nullptr) < 0) throw nb::python_error();
  }

  // Copied because another thread may assign url while the GIL is released.
  std::string target = url;
  long connect_ms = to_ms(connect_timeout_);
  long total_ms = to_ms(timeout_);
  core::PostResult result;
  if (target.find('\0') != std::string::npos) {
    // Handled as a failed post, so the feeds return to the queue by the same path as after a
    // network error.
    result.error = "the URL contains a NUL character";
  } else {
    // The block ends the release: the GIL is held again before the result leads to any work on
    // Python objects.
    GilRelease unlocked;
    result = http_.post_form(target, body_, connect_ms, total_ms);
  }
  // An answer with a status outside 2xx still counts as answered: the group goes to the spool hook
  // and is not put back in the queue.
  if (result.ok && !core::status_2xx(result.status))  // spool hook: keep a refused group
    spool_refused_group(target, result, kind_counts(taken, count));
  if (body_.capacity() > (size_t)16 << 20) std::string().swap(body_);  // don't hoard a rare giant

  if (result.ok) {
    last_flush_time = wall_clock_now();
    cnt = 0;
    note_answered_post();      // spool hook
    report_refused_group();    // spool hook: its error line, now that the flush's work is done
    return;
  }

  // The count and the flush time stay as they were on this path, so the batch remains due and only
  // the spool's retry state can hold off the next attempt.
  note_failed_post("feed group POST to " + target + " failed: " + result.error);  // spool hook
  // Put the group back ahead of anything written meanwhile, so that the next flush sends it.
  for (int k = 0; k < count; ++k) {
    PyObject *list = nullptr;
    try {
      list = queue_list(taken[k].kind, true);
    } catch (nb::python_error &) {
      list = taken[k].list.ptr();
    }
    // Inserting at the empty slice 0:0 keeps the order: items [a, b] put into a list that now
    // holds [c] give [a, b, c].
    if (PyList_SetSlice(list, 0, 0, taken[k].items.ptr()) < 0) throw nb::python_error();
  }
  raise_python(PyExc_ConnectionError, "feed group POST to " + target + " failed: " + result.error);
}

int FeedWriter::tp_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  // The collector can reach an instance whose C++ constructor has not finished, and its fields
  // must not be read then.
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
  // Forgotten together with the queue, so a later dict at the same address is not taken for the
  // cached one.
  w->cached_queue_ = nullptr;
  return 0;
}

}  // namespace kmp
