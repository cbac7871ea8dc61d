#include "modules/feedpost/flush_cycle.hpp"

#include "bridge/errors.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/py.hpp"
#include "core/form_encode.hpp"

#include <array>
#include <utility>

namespace kmp {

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

void serialise(TakenGroup &group, std::string &body, std::string &json) {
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
        // The mark lies before the comma, so cutting back to it removes the comma along with any
        // half-written value: feeds A, bad, C give [A,C]. A bad first feed leaves `any` false, so
        // no comma leads the list.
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

namespace {

// Takes the feeds that serialise() left out of `group`, which keeps the rest.
std::vector<SetAsideFeed> drop_set_aside(TakenGroup &group) {
  std::vector<SetAsideFeed> aside;
  std::array<nb::object, kFeedKindCount> kept;
  for (int k = 0; k < group.count; ++k) {
    TakenGroup::Kind &taken = group.kinds[k];
    if (taken.set_aside.empty()) continue;
    PyObject *feeds = taken.feeds.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(feeds);
    nb::object t = checked(PyTuple_New(n - (Py_ssize_t)taken.set_aside.size()));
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

}  // namespace

void GroupText::release_if_outsized() {
  constexpr size_t kKeep = (size_t)1 << 20;
  if (body.capacity() > kKeep) std::string().swap(body);
  if (json.capacity() > kKeep) std::string().swap(json);
}

void FlushAftermath::finish() noexcept {
  nb::error_scope pending;  // a failure being raised stays raised, whatever happens here
  released.clear();
  for (SetAsideFeed &f : aside) {
    try {
      spool_.set_aside_feed(url_, f.kind, f.feed, f.why);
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
}

void FlushAftermath::raise_failure() {
  if (!failure) return;
  nb::python_error e = std::move(*failure);
  failure.reset();
  throw e;
}

FlushCycle::FlushCycle(const FlushParts &parts, FlushAftermath &after, const std::string &key,
                       const KindCounts *front)
    : parts_(parts), restore_{parts_, after} {
  parts_.in_flight.key = key;  // a fork from here on tells the child which key it was
  parts_.queue.take(parts_.in_flight, front);
  serialise(parts_.in_flight, parts_.text.body, parts_.text.json);
  std::vector<SetAsideFeed> aside = drop_set_aside(parts_.in_flight);
  for (SetAsideFeed &feed : aside) after.aside.push_back(std::move(feed));
}

FlushCycle::Restore::~Restore() {
  if (committed)
    after.released.push_back(std::move(parts.in_flight));  // let go once the flush is over
  else
    parts.queue.put_back(parts.in_flight);
  parts.in_flight.clear();
}

}  // namespace kmp
