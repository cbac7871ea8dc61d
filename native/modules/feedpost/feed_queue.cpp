#include "modules/feedpost/feed_queue.hpp"

#include "bridge/attrs.hpp"
#include "bridge/errors.hpp"
#include "bridge/py.hpp"
#include "modules/feedpost/feed_check.hpp"

namespace kmp {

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

void TakenGroup::clear() noexcept {
  for (int k = 0; k < count; ++k) kinds[k] = Kind{};
  count = 0;
  key.clear();
}

KindCounts TakenGroup::counts() const {
  KindCounts counts{};
  for (int k = 0; k < count; ++k) {
    const Kind &taken = kinds[k];
    if (taken.feeds.is_valid()) counts[taken.kind] = PyTuple_GET_SIZE(taken.feeds.ptr());
  }
  return counts;
}

namespace {

// A new queue: the lists are made first, the dict last.
nb::object new_queue() {
  PyObject *const *kinds = feed_kind_strings();
  std::array<nb::object, kFeedKindCount> lists;
  for (auto &list : lists) {
    list = checked(PyList_New(0));
  }
  nb::object queue = checked(PyDict_New());
  for (int i = 0; i < kFeedKindCount; ++i)
    if (PyDict_SetItem(queue.ptr(), kinds[i], lists[i].ptr()) < 0) throw nb::python_error();
  return queue;
}

[[noreturn]] void raise_not_a_list(int kind, PyObject *value) {
  raise_python(PyExc_TypeError, std::string("feeds_queue['") + kFeedKindNames[kind] +
                                    "'] must be a list, not " + Py_TYPE(value)->tp_name);
}

}  // namespace

FeedQueue::FeedQueue() : queue_(new_queue()) {}

nb::object FeedQueue::dict() {
  if (!queue_.is_valid()) queue_ = new_queue();
  return queue_;
}

void FeedQueue::set_dict(nb::handle queue) {
  if (!PyDict_Check(queue.ptr()))
    raise_python(PyExc_TypeError,
                 std::string("feeds_queue must be a dict, not ") + Py_TYPE(queue.ptr())->tp_name);
  queue_ = nb::borrow(queue);
}

nb::object FeedQueue::list(int kind, bool create) {
  // A key's __eq__ may replace feeds_queue during the lookup: the list is then looked up again in
  // the new queue (a few times at most, against a key that replaces it at every lookup).
  for (int attempt = 0;; ++attempt) {
    nb::object queue = dict();  // owned for the length of the lookup
    nb::object found = list_in(queue, kind, create);
    if (attempt == 3 || queue_.is(queue)) return found;
  }
}

nb::object FeedQueue::list_in(const nb::object &queue, int kind, bool create) {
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
    list = checked(PyList_New(0));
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

void FeedQueue::take(TakenGroup &group, const KindCounts *front) {
  for (int i = 0; i < kFeedKindCount; ++i) {
    if (front && (*front)[i] <= 0) continue;
    nb::object list = this->list(i, false);  // may run Python code
    if (!list.is_valid() || PyList_GET_SIZE(list.ptr()) == 0) continue;
    nb::object feeds = items_of(list.ptr(), front ? (Py_ssize_t)(*front)[i] : PY_SSIZE_T_MAX);
    // Nothing ran since the copy: the list still starts with exactly these feeds.
    if (PyList_SetSlice(list.ptr(), 0, PyTuple_GET_SIZE(feeds.ptr()), nullptr) < 0)
      throw nb::python_error();
    TakenGroup::Kind &k = group.kinds[group.count++];
    k.kind = i;
    k.list = std::move(list);
    k.feeds = std::move(feeds);
  }
}

void FeedQueue::put_back(TakenGroup &group) noexcept {
  nb::error_scope pending;  // the failure that made the group come back stays raised
  for (int k = 0; k < group.count; ++k) {
    TakenGroup::Kind &taken = group.kinds[k];
    if (!taken.feeds.is_valid() || PyTuple_GET_SIZE(taken.feeds.ptr()) == 0) continue;
    // The kind's list now, which Python code may have replaced meanwhile; else the one they
    // came from.
    nb::object list;
    try {
      list = this->list(taken.kind, true);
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
}

TakenGroup FeedQueue::snapshot() {
  TakenGroup group;
  for (int i = 0; i < kFeedKindCount; ++i) {
    nb::object list = this->list(i, false);
    if (!list.is_valid() || PyList_GET_SIZE(list.ptr()) == 0) continue;
    TakenGroup::Kind &k = group.kinds[group.count++];
    k.kind = i;
    k.feeds = items_of(list.ptr());
  }
  return group;
}

int FeedQueue::traverse(visitproc visit, void *arg) const {
  Py_VISIT(queue_.ptr());
  for (const auto &list : cached_lists_) Py_VISIT(list.ptr());
  return 0;
}

void FeedQueue::clear() noexcept {
  queue_.reset();
  for (auto &list : cached_lists_) list.reset();
  cached_queue_ = nullptr;
}

}  // namespace kmp
