// The feeder's records: a log line's, a trade's, and a day's snapshot of the portfolio (and the
// benchmark's), its plotted points, positions and accounts.
#include "modules/feeder/feeder.hpp"

#include <vector>

namespace kmp::feeder {

void Feeder::send_log(nb::handle when, nb::handle text, nb::handle log_tag) {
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

void Feeder::on_trade(nb::handle event) {
  static_assert(has_run_head(layouts::kTrade) && layouts::kTrade.count(Source::kGiven) == 0);
  nb::object run_env = runenv;
  nb::object trade = get_attr(event, interned.trade);
  FeedRecord record(layouts::kTrade);
  add_head(record, read_head(run_env));
  add_attrs(record, trade, interned.trade_fields, nullptr);
  write_one(runenv, interned.trade_feeds, record.take());
}

nb::object Feeder::portfolio_record(const Head &head, nb::handle p, bool is_benchmark) {
  static_assert(has_run_head(layouts::kPortfolio) &&
                layouts::kPortfolio.field_is(3, "is_benchmark", Source::kGiven) &&
                layouts::kPortfolio.count(Source::kGiven) == 1);
  FeedRecord record(layouts::kPortfolio);
  add_head(record, head);
  record.add(nb::handle(is_benchmark ? Py_True : Py_False));
  add_attrs(record, p, interned.portfolio_fields, nullptr);
  return record.take();
}

// Sends one record of `layout` per item of `mapping`, when there is any: the head, the key as
// `given` makes it, then the value's fields as the layout reads them, by the names `fields`
// picks out of `interned`. The names are fixed at compile time, as when each record was built
// in place: passed in at run time, they made the settlement measurably slower.
template <const auto &layout, AttrNames<layout> Interned::*fields, typename Given>
void Feeder::send_per_item(nb::handle mapping, const Head &head, EnumTexts &texts,
                           PyObject *feeds_key, Given given) {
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

void Feeder::send_portfolio_feed() {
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

}  // namespace kmp::feeder
