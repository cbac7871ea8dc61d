// The names the feeder reads, calls and writes under, and the field names of each layout that it
// reads from host objects, interned once at module initialisation.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>

#include "bridge/py.hpp"
#include "core/feed_layouts.hpp"

namespace kmp::feeder {

namespace nb = nanobind;
namespace layouts = core::feed_layouts;
using std::size_t;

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

  void init();
};
extern Interned interned;

}  // namespace kmp::feeder
