// The pieces every feed record is built from: the record itself, the run's head fields, the
// values read from host objects as their layout says, and the hand-over to the writer.
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "bridge/attrs.hpp"
#include "bridge/datetime_text.hpp"
#include "bridge/py.hpp"
#include "core/feed_layouts.hpp"
#include "modules/feeder/feeder_names.hpp"

namespace kmp::feeder {

using layouts::Source;

// The text of enumeration members, made once per member within one snapshot: a position's
// type and an account's type repeat on every record, and an enum's __str__ runs Python code.
class EnumTexts {
 public:
  nb::object text(nb::handle value) {
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(interned.enum_type)))
      return str_of(value);
    for (auto &entry : entries_)
      if (entry.first.ptr() == value.ptr()) return entry.second;
    nb::object text = str_of(value);
    if (entries_.size() < kMaxEntries) entries_.emplace_back(nb::borrow(value), text);
    return text;
  }

 private:
  static constexpr size_t kMaxEntries = 16;
  std::vector<std::pair<nb::object, nb::object>> entries_;
};

// A record of the kind `layout` describes, as wide as the layout says.
class FeedRecord : public kmp::FixedList<layouts::kMaxWidth> {
 public:
  template <size_t W>
  explicit FeedRecord(const layouts::Layout<W> &) : FixedList(static_cast<Py_ssize_t>(W)) {
    static_assert(W <= layouts::kMaxWidth, "a feed record wider than the widest layout");
  }
};

// A list of `size` feeds (one or two).
using FeedList = kmp::FixedList<layouts::kMaxWidth>;

// The fields that begin every record, read from the run environment.
struct Head {
  nb::object algorithm_id, backtest_id, when;
};

inline Head read_head(nb::handle runenv) {
  Head head;
  head.algorithm_id = get_attr(runenv, interned.algorithm_id);
  head.backtest_id = get_attr(runenv, interned.backtest_id);
  nb::object env = get_attr(runenv, interned.env);
  head.when = kmp::datetime_text(get_attr(env, interned.calendar_dt));
  return head;
}

// The head fields of every layout but the log's, filled by add_head.
template <size_t W>
constexpr bool has_run_head(const layouts::Layout<W> &layout) {
  return layout.count(Source::kHead) == 3 && layout.field_is(2, "calendar_dt", Source::kHead);
}

inline void add_head(FeedRecord &record, const Head &head) {
  record.add(nb::handle(head.algorithm_id));
  record.add(nb::handle(head.backtest_id));
  record.add(nb::handle(head.when));
}

// Hands feeds to the writer of `runenv` (owned here: reading its writer runs host code that
// may replace the feeder's run environment).
inline void write_feeds(nb::object runenv, PyObject *key, nb::handle feeds) {
  // The copy taken by value is the point: it owns the run environment while its code runs.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  nb::object writer = get_attr(runenv, interned.feeds_writer);
  call_method(writer, interned.write, key, feeds);
}

inline void write_one(nb::object runenv, PyObject *key, nb::object record) {
  FeedList feeds(1);
  feeds.add(std::move(record));
  write_feeds(std::move(runenv), key, feeds.take());
}

// The NaN test of math.isnan: floats (and subclasses, NumPy's float64 among them) directly, ints
// are never NaN, anything else through its float conversion, which raises TypeError when the
// value is not a number.
inline bool is_nan(PyObject *value, double *as_double) {
  double d;
  if (PyFloat_Check(value)) {
    d = PyFloat_AS_DOUBLE(value);
  } else {
    d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  }
  if (as_double) *as_double = d;
  return std::isnan(d);
}

inline nb::object none_if_nan(nb::object value) {
  if (PyLong_Check(value.ptr())) return value;
  return is_nan(value.ptr(), nullptr) ? nb::none() : value;
}

// Adds to `record` the value of attribute `name` of `obj`, read as `source` says. The texts of
// enumeration members come from `texts` when given, else from str().
template <Source source>
void add_attr(FeedRecord &record, nb::handle obj, PyObject *name, EnumTexts *texts) {
  static_assert(layouts::is_attr(source), "a head or given field is filled by the feeder itself");
  if constexpr (source == Source::kAttr) {
    record.add(get_attr(obj, name));
  } else if constexpr (source == Source::kEnumAttr) {
    nb::object value = get_attr(obj, name);
    record.add(texts ? texts->text(value) : str_of(value));
  } else if constexpr (source == Source::kNanAttr) {
    record.add(none_if_nan(get_attr(obj, name)));
  } else {
    record.add(get_optional_attr(obj, name));
  }
}

template <const auto &layout, size_t... I>
void add_attrs(FeedRecord &record, nb::handle obj, const AttrNames<layout> &fields,
               EnumTexts *texts, std::index_sequence<I...>) {
  constexpr size_t first = AttrNames<layout>::first;
  // A fold over the comma operator: the fields are read in the layout's order.
  (add_attr<layout.fields[first + I].source>(record, obj, fields.names[I], texts), ...);
}

// Adds to `record` the values of the fields that `layout` reads from `obj`, in order; each
// field's way of reading is fixed at compile time.
template <const auto &layout>
void add_attrs(FeedRecord &record, nb::handle obj, const AttrNames<layout> &fields,
               EnumTexts *texts) {
  add_attrs(record, obj, fields, texts, std::make_index_sequence<AttrNames<layout>::count>());
}

// A plot point is sent unless it is NaN or equal to zero (0, 0.0, -0.0).
bool plot_point_kept(PyObject *value);

// The date part of a host date-time: a datetime gives a plain date, a date is itself, anything
// else is asked for its date().
nb::object date_part(nb::handle value);

}  // namespace kmp::feeder
