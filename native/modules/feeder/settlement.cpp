// The settlement: the trading calendar and the arrays of daily returns set up at system
// initialisation, each day's returns stored in its calendar slot, the host's risk calculator run
// over the returns so far, and the day's risk record, followed by the day's snapshot.
#include "modules/feeder/feeder.hpp"

#include "bridge/datetime_api.hpp"
#include "bridge/errors.hpp"
#include "bridge/host.hpp"
#include "modules/feeder/daily_returns.hpp"

namespace kmp::feeder {

void Feeder::on_post_system_init() {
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

Py_ssize_t Feeder::calendar_slot(nb::handle calendar, nb::handle trading_date) {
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

void Feeder::require_initialised() const {
  if (trading_calendar.is_none() || daily_returns.is_none() || benchmark_daily_returns.is_none())
    kmp::raise_python(PyExc_RuntimeError,
                      "settlement before system initialisation: the trading calendar and the daily "
                      "returns are not set up yet");
}

void Feeder::on_pre_settlement() {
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
  datetime_api();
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

}  // namespace kmp::feeder
