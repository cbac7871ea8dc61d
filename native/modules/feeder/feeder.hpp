// Feeder: turns the host's trades, log lines and daily settlements into feed records and hands
// them to the run environment's feed writer. Its parts: the records of trades, log lines and a
// day's snapshot (record_builders.cpp), the settlement's daily returns and risk calculation
// (settlement.cpp), and the listeners it registers with the host (listeners.cpp).
#pragma once

#include <nanobind/nanobind.h>

#include <array>

#include "modules/feeder/feed_records.hpp"

namespace kmp::feeder {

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

  // Records (record_builders.cpp).
  void send_log(nb::handle when, nb::handle text, nb::handle log_tag);
  void on_trade(nb::handle event);
  void send_portfolio_feed();

  // Listeners (listeners.cpp).
  void register_event(nb::handle self);

  // The settlement (settlement.cpp).
  void on_post_system_init();
  void on_pre_settlement();

  std::array<nb::object *, 8> gc_refs() {
    return {&runenv,         &env,
            &daily_returns,  &benchmark_daily_returns,
            &risk_free_rate, &trading_calendar,
            &calendar_unit,  &unit_calendar};
  }

 private:
  Py_ssize_t calendar_slot(nb::handle calendar, nb::handle trading_date);
  void require_initialised() const;
  static nb::object portfolio_record(const Head &head, nb::handle p, bool is_benchmark);
  template <const auto &layout, AttrNames<layout> Interned::*fields, typename Given>
  void send_per_item(nb::handle mapping, const Head &head, EnumTexts &texts, PyObject *feeds_key,
                     Given given);
};

}  // namespace kmp::feeder
