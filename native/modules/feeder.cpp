// Feeder: turns the host's trades, log lines and daily settlements into feed records and hands
// them to the run environment's feed writer.
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bridge/attrs.hpp"
#include "bridge/datetime_api.hpp"
#include "bridge/datetime_text.hpp"
#include "bridge/errors.hpp"
#include "bridge/host.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "core/feed_layouts.hpp"

namespace nb = nanobind;
namespace layouts = kmp::core::feed_layouts;

namespace {

using kmp::call_method;
using kmp::checked;
using kmp::for_each_item;
using kmp::import_module;
using kmp::str_of;
using kmp::get_attr;
using kmp::get_optional_attr;
using layouts::Source;

// The interned names of the fields that `layout` reads from a host object, in order.
template <const auto &layout>
struct AttrNames {
  static constexpr size_t first = layout.first_attr();
  static constexpr size_t count = layout.width - first;
  std::array<PyObject *, count> names{};

  void intern() {
    for (size_t i = 0; i < count; ++i) names[i] = kmp::intern_name(layout.fields[first + i].name);
  }
};

// The names the feeder reads, calls and writes under, interned once at module initialisation:
// the run environment's, the host environment's and the writer's, a settlement's, system
// initialisation's and the trading calendar's, the listeners (the host's event names and the
// feeder's methods), and the feed kinds.
// clang-format off
#define FEEDER_NAMES(NAME, TEXT)                                                                   \
  NAME(algorithm_id) NAME(backtest_id) NAME(env) NAME(feeds_writer) NAME(calendar_dt)              \
  NAME(trading_dt) NAME(write) NAME(trade)                                                         \
  NAME(portfolio) NAME(benchmark_portfolio) NAME(plot_store) NAME(get_plots) NAME(positions)       \
  NAME(accounts) NAME(daily_returns) NAME(date) NAME(config) NAME(base) NAME(start_date)           \
  NAME(end_date) NAME(days)                                                                        \
  NAME(event_bus) NAME(add_listener) NAME(data_proxy) NAME(get_risk_free_rate)                     \
  NAME(trading_calendar) NAME(searchsorted) NAME(bisect_left) NAME(zeros) NAME(ndarray)            \
  NAME(dtype) NAME(kind) NAME(datetime_data) NAME(datetime64)                                      \
  TEXT(numpy_module, "numpy") TEXT(bisect_module, "bisect")                                        \
  NAME(TRADE) NAME(PRE_SETTLEMENT) NAME(POST_SYSTEM_INIT)                                          \
  NAME(_on_trade) NAME(_on_pre_settlement) NAME(_on_post_system_init)                              \
  TEXT(trade_feeds, layouts::kTrade.kind) TEXT(log_feeds, layouts::kLog.kind)                      \
  TEXT(risk_feeds, layouts::kRisk.kind) TEXT(portfolio_feeds, layouts::kPortfolio.kind)            \
  TEXT(plot_feeds, layouts::kPlot.kind) TEXT(position_feeds, layouts::kPosition.kind)              \
  TEXT(account_feeds, layouts::kAccount.kind)
// clang-format on

KMP_INTERNED_NAMES(Names, FEEDER_NAMES);

// Everything the feeder makes once at module initialisation: its names, the names of the fields
// that each layout reads from host objects, and two objects it compares with.
struct Interned : Names {
  PyObject *zero = nullptr;
  PyObject *enum_type = nullptr;  // enum.Enum
  AttrNames<layouts::kTrade> trade_fields;
  AttrNames<layouts::kRisk> risk_fields;
  AttrNames<layouts::kPortfolio> portfolio_fields;
  AttrNames<layouts::kPosition> position_fields;
  AttrNames<layouts::kAccount> account_fields;

  void init() {
    intern();
    zero = kmp::keep_for_process(checked(PyLong_FromLong(0)));
    enum_type = kmp::keep_for_process(nb::module_::import_("enum").attr("Enum"));
    trade_fields.intern();
    risk_fields.intern();
    portfolio_fields.intern();
    position_fields.intern();
    account_fields.intern();
  }
};
Interned interned;

// The feeder's listeners: each host event with the method that takes it.
constexpr std::pair<PyObject * Names::*, PyObject * Names::*> kListeners[] = {
    {&Names::TRADE, &Names::_on_trade},
    {&Names::PRE_SETTLEMENT, &Names::_on_pre_settlement},
    {&Names::POST_SYSTEM_INIT, &Names::_on_post_system_init},
};
constexpr size_t kListenerCount = sizeof(kListeners) / sizeof(kListeners[0]);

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

Head read_head(nb::handle runenv) {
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

void add_head(FeedRecord &record, const Head &head) {
  record.add(nb::handle(head.algorithm_id));
  record.add(nb::handle(head.backtest_id));
  record.add(nb::handle(head.when));
}

// Hands feeds to the writer of `runenv` (owned here: reading its writer runs host code that
// may replace the feeder's run environment).
void write_feeds(nb::object runenv, PyObject *key, nb::handle feeds) {
  // The copy taken by value is the point: it owns the run environment while its code runs.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  nb::object writer = get_attr(runenv, interned.feeds_writer);
  call_method(writer, interned.write, key, feeds);
}

void write_one(nb::object runenv, PyObject *key, nb::object record) {
  FeedList feeds(1);
  feeds.add(std::move(record));
  write_feeds(std::move(runenv), key, feeds.take());
}

// The NaN test of math.isnan: floats (and subclasses, NumPy's float64 among them) directly, ints
// are never NaN, anything else through its float conversion, which raises TypeError when the
// value is not a number.
bool is_nan(PyObject *value, double *as_double) {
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

nb::object none_if_nan(nb::object value) {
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
bool plot_point_kept(PyObject *value) {
  if (PyLong_Check(value)) {
    int zero = PyObject_RichCompareBool(value, interned.zero, Py_EQ);
    if (zero < 0) throw nb::python_error();
    return !zero;
  }
  double d;
  if (is_nan(value, &d)) return false;
  return d != 0.0;
}

// The date part of a host date-time: a datetime gives a plain date, a date is itself, anything
// else is asked for its date().
nb::object date_part(nb::handle value) {
  PyObject *v = value.ptr();
  if (PyDateTime_Check(v))
    return checked(
        PyDate_FromDate(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)));
  if (PyDate_Check(v)) return nb::borrow(value);
  return call_method(value, interned.date);
}

// The float a returns slot receives, when the value converts exactly as the array's own store
// would convert it; other values are stored through the array's item assignment.
bool plain_number(PyObject *value, double *out) {
  if (PyFloat_Check(value)) {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (PyLong_Check(value)) {
    *out = PyLong_AsDouble(value);
    if (*out == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return true;
  }
  return false;
}

// Writes into the slot of a one-dimensional float64 buffer; false when the array offers none.
bool store_in_buffer(PyObject *array, Py_ssize_t index, double value) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return false;
  }
  const char *format = view.format ? view.format : "B";
  bool native_double = std::strcmp(format, "d") == 0 || std::strcmp(format, "=d") == 0 ||
                       std::strcmp(format, "@d") == 0;
  bool fits = view.ndim == 1 && view.itemsize == sizeof(double) && native_double && index >= 0 &&
              index < view.shape[0];
  if (fits) {
    char *slot = static_cast<char *>(view.buf) + index * view.strides[0];
    std::memcpy(slot, &value, sizeof(double));
  }
  PyBuffer_Release(&view);
  return fits;
}

void store_slot(nb::handle array, Py_ssize_t index, nb::handle value, bool have_double,
                double as_double) {
  if (have_double && store_in_buffer(array.ptr(), index, as_double)) return;
  nb::object key = checked(PyLong_FromSsize_t(index));
  if (PyObject_SetItem(array.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// slice(0, stop)
nb::object slice_to(Py_ssize_t stop) {
  nb::object end = checked(PyLong_FromSsize_t(stop));
  return checked(PySlice_New(interned.zero, end.ptr(), nullptr));
}

nb::object leading_slots(nb::handle array, Py_ssize_t index) {
  nb::object slice = slice_to(index + 1);
  return checked(PyObject_GetItem(array.ptr(), slice.ptr()));
}

// numpy.zeros(size): a new float64 array of `size` slots holding 0.0.
nb::object numpy_zeros(Py_ssize_t size) {
  nb::object numpy = import_module(interned.numpy_module);
  nb::object length = checked(PyLong_FromSsize_t(size));
  return call_method(numpy, interned.zeros, length);
}

// A new float64 array of `size` slots holding the values of `array` first and 0.0 after them.
nb::object grown(nb::handle array, Py_ssize_t size) {
  Py_ssize_t old_size = PyObject_Length(array.ptr());
  if (old_size < 0) throw nb::python_error();
  nb::object fresh = numpy_zeros(size);
  nb::object slice = slice_to(old_size);
  if (PyObject_SetItem(fresh.ptr(), slice.ptr(), array.ptr()) < 0) throw nb::python_error();
  return fresh;
}

// A position in the trading calendar. A sorted search gives at most the calendar's length (a
// date past its end); anything beyond is refused before it can size an array.
Py_ssize_t calendar_position(nb::handle value, Py_ssize_t calendar_length) {
  nb::object index = checked(PyNumber_Index(value.ptr()));
  // Clipped rather than overflowing: a huge position is refused below like any other too large.
  Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);
  if (i == -1 && PyErr_Occurred()) throw nb::python_error();
  if (i < 0) kmp::raise_python(PyExc_ValueError, "the trading calendar gave a negative position");
  // The second bound keeps `i + 1` array slots within what an allocation can ever ask for.
  if (i > calendar_length || i >= PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(double)) {
    std::string text = "the trading calendar gave position " + kmp::short_repr(index.ptr(), 40) +
                       ", past its end (" + std::to_string(calendar_length) + " dates)";
    kmp::raise_python(PyExc_ValueError, text.c_str());
  }
  return i;
}

// The unit of a NumPy datetime64 array ("D", "ns", "2h"), or None for any other calendar.
// Searching such an array with a datetime.date makes NumPy convert the key on every call, which
// costs more than all the rest of a settlement; a key already in the array's unit does not.
nb::object datetime64_unit(nb::handle calendar) {
  nb::object numpy = import_module(interned.numpy_module);
  nb::object ndarray = get_attr(numpy, interned.ndarray);
  int is_array = PyObject_IsInstance(calendar.ptr(), ndarray.ptr());
  if (is_array < 0) throw nb::python_error();
  if (!is_array) return nb::none();
  nb::object dtype = get_attr(calendar, interned.dtype);
  nb::object kind = get_attr(dtype, interned.kind);
  if (!PyUnicode_Check(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "M") != 0)
    return nb::none();
  nb::object data = call_method(numpy, interned.datetime_data, dtype);
  if (!PyTuple_Check(data.ptr()) || PyTuple_GET_SIZE(data.ptr()) != 2) return nb::none();
  PyObject *unit = PyTuple_GET_ITEM(data.ptr(), 0);
  long count = PyLong_AsLong(PyTuple_GET_ITEM(data.ptr(), 1));
  if (count == -1 && PyErr_Occurred()) throw nb::python_error();
  if (!PyUnicode_Check(unit) || PyUnicode_CompareWithASCIIString(unit, "generic") == 0)
    return nb::none();
  if (count == 1) return nb::borrow(unit);
  return checked(PyUnicode_FromFormat("%ld%U", count, unit));
}

// The trading date as a datetime64 in the calendar's unit.
nb::object datetime64_key(nb::handle trading_date, nb::handle unit) {
  nb::object numpy = import_module(interned.numpy_module);
  return call_method(numpy, interned.datetime64, trading_date, unit);
}

struct Feeder {
  nb::object runenv;
  nb::object env;
  nb::object daily_returns = nb::none();
  nb::object benchmark_daily_returns = nb::none();
  nb::object risk_free_rate = nb::none();
  nb::object trading_calendar = nb::none();
  nb::object calendar_unit = nb::none();  // of a NumPy datetime64 calendar, else None
  nb::object unit_calendar = nb::none();  // the calendar calendar_unit was found for

  explicit Feeder(nb::object runenv_, nb::object env_)
      : runenv(std::move(runenv_)), env(std::move(env_)) {}

  void send_log(nb::handle when, nb::handle text, nb::handle log_tag) {
    if (text.is_none()) return;
    static_assert(layouts::kLog.field_is(2, "datetime", Source::kHead) &&
                  layouts::kLog.field_is(3, "text", Source::kGiven) &&
                  layouts::kLog.field_is(4, "log_tag", Source::kGiven) && layouts::kLog.width == 5);
    nb::object run_env = runenv;
    FeedRecord record(layouts::kLog);
    record.add(get_attr(run_env, interned.algorithm_id));
    record.add(get_attr(run_env, interned.backtest_id));
    record.add(kmp::datetime_text(when));
    record.add(text);
    record.add(log_tag);
    write_one(runenv, interned.log_feeds, record.take());
  }

  void on_trade(nb::handle event) {
    static_assert(has_run_head(layouts::kTrade) && layouts::kTrade.count(Source::kGiven) == 0);
    nb::object run_env = runenv;
    nb::object trade = get_attr(event, interned.trade);
    FeedRecord record(layouts::kTrade);
    add_head(record, read_head(run_env));
    add_attrs(record, trade, interned.trade_fields, nullptr);
    write_one(runenv, interned.trade_feeds, record.take());
  }

  void register_event(nb::handle self) {
    nb::object host_env = env;
    nb::object bus = get_attr(host_env, interned.event_bus);
    nb::object event_enum = kmp::host::event_enum();
    // Everything is looked up first, so that a missing name registers nothing at all.
    nb::object types[kListenerCount], listeners[kListenerCount];
    for (size_t i = 0; i < kListenerCount; ++i) {
      types[i] = get_attr(event_enum, interned.*kListeners[i].first);
      listeners[i] = get_attr(self, interned.*kListeners[i].second);
    }
    for (size_t i = 0; i < kListenerCount; ++i)
      call_method(bus, interned.add_listener, types[i], listeners[i]);
  }

  void on_post_system_init() {
    nb::object host_env = env;
    nb::object base = get_attr(get_attr(host_env, interned.config), interned.base);
    nb::object start = get_attr(base, interned.start_date);
    nb::object end = get_attr(base, interned.end_date);
    nb::object proxy = get_attr(host_env, interned.data_proxy);
    nb::object rate = call_method(proxy, interned.get_risk_free_rate, start, end);
    nb::object calendar = get_attr(get_attr(get_attr(host_env, interned.config), interned.base),
                                   interned.trading_calendar);
    Py_ssize_t n = PyObject_Length(calendar.ptr());
    if (n < 0) throw nb::python_error();
    nb::object returns = numpy_zeros(n);
    nb::object benchmark = numpy_zeros(n);
    // Only a faster search: a calendar whose dtype cannot be read is searched as it was.
    nb::object unit;
    try {
      unit = datetime64_unit(calendar);
    } catch (nb::python_error &e) {
      if (!e.matches(PyExc_Exception)) throw;
      unit = nb::none();
    }
    // Set together: a failure above leaves the feeder as it was.
    risk_free_rate = std::move(rate);
    calendar_unit = std::move(unit);
    unit_calendar = calendar;
    trading_calendar = std::move(calendar);
    daily_returns = std::move(returns);
    benchmark_daily_returns = std::move(benchmark);
  }

  Py_ssize_t calendar_slot(nb::handle calendar, nb::handle trading_date) {
    nb::object search, found;
    if (kmp::lookup_attr(calendar, interned.searchsorted, &search)) {
      // The calendar's own search, with the key in its own unit when it is a datetime64 array
      // (the unit found with the calendar it was set up with).
      nb::object key = calendar.ptr() == unit_calendar.ptr() && !calendar_unit.is_none()
                           ? datetime64_key(trading_date, calendar_unit)
                           : nb::borrow(trading_date);
      found = kmp::call(search, key);
    } else {
      nb::object bisect = import_module(interned.bisect_module);
      found = call_method(bisect, interned.bisect_left, calendar, trading_date);
    }
    Py_ssize_t length = PyObject_Length(calendar.ptr());
    if (length < 0) throw nb::python_error();
    return calendar_position(found, length);
  }

  void require_initialised() const {
    if (trading_calendar.is_none() || daily_returns.is_none() || benchmark_daily_returns.is_none())
      kmp::raise_python(
          PyExc_RuntimeError,
          "settlement before system initialisation: the trading calendar and the daily "
          "returns are not set up yet");
  }

  void on_pre_settlement() {
    nb::object run_env = runenv, host_env = env;
    require_initialised();
    nb::object calendar = trading_calendar;

    nb::object portfolio = get_attr(host_env, interned.portfolio);
    nb::object trading_date = date_part(get_attr(host_env, interned.trading_dt));
    nb::object daily_return = get_attr(portfolio, interned.daily_returns);
    nb::object benchmark_portfolio = get_attr(host_env, interned.benchmark_portfolio);
    nb::object benchmark_return = benchmark_portfolio.is_none()
                                      ? nb::borrow(interned.zero)
                                      : get_attr(benchmark_portfolio, interned.daily_returns);

    Py_ssize_t index = calendar_slot(calendar, trading_date);
    // Taken only now: the host code run above may have replaced them.
    require_initialised();
    nb::object returns = daily_returns, benchmark_returns = benchmark_daily_returns;

    // Past the calendar's end the arrays grow to hold the slot; values kept, new slots 0.0.
    Py_ssize_t length = PyObject_Length(returns.ptr());
    if (length < 0) throw nb::python_error();
    if (index >= length) {
      returns = grown(returns, index + 1);
      daily_returns = returns;
    }
    length = PyObject_Length(benchmark_returns.ptr());
    if (length < 0) throw nb::python_error();
    if (index >= length) {
      benchmark_returns = grown(benchmark_returns, index + 1);
      benchmark_daily_returns = benchmark_returns;
    }

    double daily_double = 0.0, benchmark_double = 0.0;
    bool daily_plain = plain_number(daily_return.ptr(), &daily_double);
    bool benchmark_plain = plain_number(benchmark_return.ptr(), &benchmark_double);
    store_slot(returns, index, daily_return, daily_plain, daily_double);
    store_slot(benchmark_returns, index, benchmark_return, benchmark_plain, benchmark_double);

    nb::object returns_so_far = leading_slots(returns, index);
    nb::object benchmark_so_far = leading_slots(benchmark_returns, index);
    nb::object rate = risk_free_rate;
    nb::object base = get_attr(get_attr(host_env, interned.config), interned.base);
    nb::object start = get_attr(base, interned.start_date);
    nb::object today = date_part(get_attr(host_env, interned.trading_dt));
    nb::object elapsed = checked(PyNumber_Subtract(today.ptr(), start.ptr()));
    nb::object days;
    if (PyDelta_Check(elapsed.ptr())) {
      days = checked(PyLong_FromLong(PyDateTime_DELTA_GET_DAYS(elapsed.ptr()) + 1L));
    } else {
      nb::object one = checked(PyLong_FromLong(1));
      days = checked(PyNumber_Add(get_attr(elapsed, interned.days).ptr(), one.ptr()));
    }

    // Looked up at each settlement, so that a replaced calculator is the one used.
    nb::object risk_class = kmp::host::risk_class();
    nb::object risk = kmp::call(risk_class, returns_so_far, benchmark_so_far, rate, days);

    static_assert(has_run_head(layouts::kRisk) && layouts::kRisk.count(Source::kGiven) == 0);
    FeedRecord record(layouts::kRisk);
    add_head(record, read_head(run_env));
    add_attrs(record, risk, interned.risk_fields, nullptr);
    write_one(runenv, interned.risk_feeds, record.take());

    send_portfolio_feed();
  }

  static nb::object portfolio_record(const Head &head, nb::handle p, bool is_benchmark) {
    static_assert(has_run_head(layouts::kPortfolio) &&
                  layouts::kPortfolio.field_is(3, "is_benchmark", Source::kGiven) &&
                  layouts::kPortfolio.count(Source::kGiven) == 1);
    FeedRecord record(layouts::kPortfolio);
    add_head(record, head);
    record.add(nb::handle(is_benchmark ? Py_True : Py_False));
    add_attrs(record, p, interned.portfolio_fields, nullptr);
    return record.take();
  }

  void send_portfolio_feed() {
    nb::object run_env = runenv, host_env = env;
    nb::object portfolio = get_attr(host_env, interned.portfolio);
    Head head = read_head(run_env);
    EnumTexts texts;

    {
      nb::object strategy = portfolio_record(head, portfolio, false);
      nb::object benchmark = get_attr(host_env, interned.benchmark_portfolio);
      FeedList feeds(benchmark.is_none() ? 1 : 2);
      feeds.add(std::move(strategy));
      if (!benchmark.is_none()) feeds.add(portfolio_record(head, benchmark, true));
      write_feeds(runenv, interned.portfolio_feeds, feeds.take());
    }

    nb::object plot_store = get_attr(host_env, interned.plot_store);
    if (!plot_store.is_none()) {
      nb::object plots = call_method(plot_store, interned.get_plots);
      std::vector<nb::object> records;
      for_each_item(plots, [&](nb::handle series_name, nb::handle points) {
        nb::object trading_date = date_part(get_attr(host_env, interned.trading_dt));
        nb::object value;
        if (PyDict_CheckExact(points.ptr())) {
          PyObject *found = PyDict_GetItemWithError(points.ptr(), trading_date.ptr());
          if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
          }
          value = nb::borrow(found);
        } else {
          int has = PySequence_Contains(points.ptr(), trading_date.ptr());
          if (has < 0) throw nb::python_error();
          if (!has) return;
          value = checked(PyObject_GetItem(points.ptr(), trading_date.ptr()));
        }
        if (!plot_point_kept(value.ptr())) return;
        static_assert(has_run_head(layouts::kPlot) &&
                      layouts::kPlot.field_is(3, "series_name", Source::kGiven) &&
                      layouts::kPlot.field_is(4, "value", Source::kGiven) &&
                      layouts::kPlot.width == 5);
        FeedRecord record(layouts::kPlot);
        add_head(record, head);
        record.add(series_name);
        record.add(std::move(value));
        records.push_back(record.take());
      });
      if (!records.empty()) write_feeds(runenv, interned.plot_feeds, kmp::list_of(records));
    }

    // Each mapping is held, as a temporary, until its call returns.
    static_assert(layouts::kPosition.field_is(3, "order_book_id", Source::kGiven));
    send_per_item<layouts::kPosition, &Interned::position_fields>(
        get_attr(portfolio, interned.positions), head, texts, interned.position_feeds,
        [](nb::handle order_book_id) { return order_book_id; });
    static_assert(layouts::kAccount.field_is(3, "account_type", Source::kGiven));
    send_per_item<layouts::kAccount, &Interned::account_fields>(
        get_attr(portfolio, interned.accounts), head, texts, interned.account_feeds,
        [&](nb::handle account_type) { return texts.text(account_type); });
  }

  // Sends one record of `layout` per item of `mapping`, when there is any: the head, the key as
  // `given` makes it, then the value's fields as the layout reads them, by the names `fields`
  // picks out of `interned`. The names are fixed at compile time, as when each record was built
  // in place: passed in at run time, they made the settlement measurably slower.
  template <const auto &layout, AttrNames<layout> Interned::*fields, typename Given>
  void send_per_item(nb::handle mapping, const Head &head, EnumTexts &texts, PyObject *feeds_key,
                     Given given) {
    static_assert(has_run_head(layout) && layout.count(Source::kGiven) == 1);
    std::vector<nb::object> records;
    for_each_item(mapping, [&](nb::handle key, nb::handle value) {
      FeedRecord record(layout);
      add_head(record, head);
      record.add(given(key));
      add_attrs(record, value, interned.*fields, &texts);
      records.push_back(record.take());
    });
    if (!records.empty()) write_feeds(runenv, feeds_key, kmp::list_of(records));
  }

  std::array<nb::object *, 8> gc_refs() {
    return {&runenv,         &env,
            &daily_returns,  &benchmark_daily_returns,
            &risk_free_rate, &trading_calendar,
            &calendar_unit,  &unit_calendar};
  }
};

// The feed layouts as Python sees them: a read-only mapping of each kind to its field names.
nb::object feed_layouts_mapping() {
  nb::dict kinds;
  layouts::for_each_layout([&](const auto &layout) {
    std::vector<nb::object> names;
    for (const layouts::Field &field : layout.fields)
      names.push_back(checked(PyUnicode_FromString(field.name)));
    kinds[layout.kind] = kmp::tuple_of(names);
  });
  return checked(PyDictProxy_New(kinds.ptr()));
}

// A Python attribute over an object member; any value, None included, can be assigned.
template <nb::object Feeder::*member>
void add_object_attribute(nb::class_<Feeder> &cls, const char *name) {
  cls.def_prop_rw(
      name, [](Feeder &f) { return f.*member; },
      [](Feeder &f, nb::handle value) { f.*member = nb::borrow(value); },
      nb::for_setter(nb::arg("value").none()));
}

}  // namespace

NB_MODULE(feeder, m) {
  kmp::begin_module(
      m, "Feed production: trade, log, risk, portfolio, plot, position and account records.");
  kmp::datetime_api();
  interned.init();
  m.attr("FEED_LAYOUTS") = feed_layouts_mapping();

  nb::class_<Feeder> cls(
      m, "Feeder", nb::type_slots(kmp::GcSlots<Feeder>::slots),
      "Builds the feeds of a run and hands them to the run environment's writer.");
  add_object_attribute<&Feeder::runenv>(cls, "runenv");
  add_object_attribute<&Feeder::env>(cls, "_env");
  add_object_attribute<&Feeder::daily_returns>(cls, "_daily_returns");
  add_object_attribute<&Feeder::benchmark_daily_returns>(cls, "_benchmark_daily_returns");
  add_object_attribute<&Feeder::risk_free_rate>(cls, "_risk_free_rate");
  add_object_attribute<&Feeder::trading_calendar>(cls, "_trading_calendar");
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle runenv) {
        kmp::initialise_once<Feeder>(self, "Feeder", [&] {
          nb::object env = get_attr(runenv, interned.env);
          return Feeder(nb::borrow(runenv), std::move(env));
        });
      },
      nb::arg("runenv").none(), "A feeder on the run environment `runenv` and its host env.");
  cls.def_static("none_if_nan", &none_if_nan, nb::arg("v").none(),
                 "None when v is NaN, else v unchanged; v must be a number.")
      .def(
          "send_log",
          [](Feeder &f, nb::handle when, nb::handle text, nb::handle log_tag) {
            f.send_log(when, text, log_tag);
          },
          nb::arg("datetime").none(), nb::arg("text").none(), nb::arg("log_tag").none(),
          "Writes one log feed; a None text writes nothing.")
      .def(
          "_on_trade", [](Feeder &f, nb::handle event) { f.on_trade(event); },
          nb::arg("event").none())
      .def(
          "register_event",
          [](nb::pointer_and_handle<Feeder> self) { self.p->register_event(self.h); },
          "Adds the trade, pre-settlement and system-initialisation listeners to the host's\n"
          "event bus.")
      .def(
          "_on_post_system_init", [](Feeder &f, nb::handle) { f.on_post_system_init(); },
          nb::arg("event").none())
      .def(
          "_on_pre_settlement", [](Feeder &f, nb::handle) { f.on_pre_settlement(); },
          nb::arg("event").none())
      .def("_send_portfolio_feed", [](Feeder &f) { f.send_portfolio_feed(); });
}
