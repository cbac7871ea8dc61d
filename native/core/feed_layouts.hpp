// The layouts of the feed records: for each feed kind, the names of its record's fields in
// order and where the feeder takes each value from. The feed service stores a record by
// position under these same names (its layouts table; a test holds the two together), so a
// layout change is made here and there, and nowhere else.
#pragma once

#include <array>
#include <cstddef>

namespace kmp::core::feed_layouts {

// Where the value of a field comes from.
enum class Source : unsigned char {
  kHead,          // the run's ids and a time stamp, the same for every record of one snapshot
  kGiven,         // supplied by the feeder itself: a mapping's key, a flag, a log line's parts
  kAttr,          // the host object's attribute of the field's name, as it is
  kEnumAttr,      // that attribute written as its text (an enumeration member, say)
  kNanAttr,       // that attribute, or None when it is NaN
  kOptionalAttr,  // that attribute, or None (the default) when the object has no such attribute
};

constexpr bool is_attr(Source source) {
  return source != Source::kHead && source != Source::kGiven;
}

struct Field {
  const char *name;
  Source source;
};

constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

template <std::size_t N>
struct Layout {
  const char *kind;
  std::array<Field, N> fields;

  static constexpr std::size_t width = N;

  constexpr std::size_t count(Source source) const {
    std::size_t n = 0;
    for (const Field &field : fields) n += field.source == source;
    return n;
  }

  // Index of the first field read from the host object; the width when there is none.
  constexpr std::size_t first_attr() const {
    std::size_t i = 0;
    while (i < N && !is_attr(fields[i].source)) ++i;
    return i;
  }

  // The head fields first, then the given ones, then those read from the host object: the
  // order in which the feeder fills a record.
  constexpr bool in_fill_order() const {
    int stage = 0;
    for (const Field &field : fields) {
      int s = field.source == Source::kHead ? 0 : field.source == Source::kGiven ? 1 : 2;
      if (s < stage) return false;
      stage = s;
    }
    return true;
  }

  constexpr bool names_unique() const {
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i + 1; j < N; ++j)
        if (same_text(fields[i].name, fields[j].name)) return false;
    return true;
  }

  // True when field `i` is `name` and comes from `source`: what the feeder's code that fills
  // a head or given field by hand asserts about the layout.
  constexpr bool field_is(std::size_t i, const char *name, Source source) const {
    return i < N && fields[i].source == source && same_text(fields[i].name, name);
  }
};

template <std::size_t N>
constexpr Layout<N> layout(const char *kind, const Field (&fields)[N]) {
  Layout<N> result{kind, {}};
  for (std::size_t i = 0; i < N; ++i) result.fields[i] = fields[i];
  return result;
}

// Short forms for the table below, which is laid out by hand, a few fields a line.
// clang-format off
constexpr Source H = Source::kHead, G = Source::kGiven, A = Source::kAttr, E = Source::kEnumAttr,
                 NaN = Source::kNanAttr, OPT = Source::kOptionalAttr;

// Trade records: the trade event's trade.
inline constexpr auto kTrade = layout(
    "trade_feeds", {{"algorithm_id", H}, {"backtest_id", H}, {"calendar_dt", H},
                    {"order_book_id", A}, {"order_id", A}, {"side", E}, {"position_effect", E},
                    {"exec_id", A}, {"transaction_cost", A}, {"last_quantity", A},
                    {"last_price", A}, {"commission", NaN}, {"tax", NaN}});

// Log records: a log line's time, text and tag as the log handler passes them.
inline constexpr auto kLog = layout(
    "log_feeds",
    {{"algorithm_id", H}, {"backtest_id", H}, {"datetime", H}, {"text", G}, {"log_tag", G}});

// Risk records: the host's risk calculator over the run's daily returns so far.
inline constexpr auto kRisk = layout(
    "risk_feeds",
    {{"algorithm_id", H}, {"backtest_id", H}, {"calendar_dt", H}, {"alpha", NaN},
     {"beta", NaN}, {"sharpe", NaN}, {"sortino", NaN}, {"information_ratio", NaN},
     {"annual_volatility", NaN}, {"max_drawdown", NaN}, {"annual_tracking_error", NaN},
     {"annual_downside_risk", NaN}});

// Portfolio records: the strategy's portfolio and the benchmark's.
inline constexpr auto kPortfolio = layout(
    "portfolio_feeds",
    {{"algorithm_id", H}, {"backtest_id", H}, {"calendar_dt", H}, {"is_benchmark", G},
     {"cash", A}, {"total_value", A}, {"market_value", A}, {"unit_net_value", A}, {"units", A},
     {"static_unit_net_value", A}, {"total_returns", A}, {"annualized_returns", A},
     {"portfolio_value", A}, {"daily_returns", A}, {"starting_cash", A}});

// Plot records: one point of a plot series.
inline constexpr auto kPlot = layout(
    "plot_feeds", {{"algorithm_id", H}, {"backtest_id", H}, {"calendar_dt", H},
                   {"series_name", G}, {"value", G}});

// Position records: the portfolio's positions, keyed by instrument. A stock position lacks the
// futures fields, which are then None.
inline constexpr auto kPosition = layout(
    "position_feeds",
    {{"algorithm_id", H}, {"backtest_id", H}, {"calendar_dt", H}, {"order_book_id", G},
     {"type", E}, {"quantity", OPT}, {"last_price", OPT}, {"avg_price", OPT},
     {"market_value", OPT}, {"margin", OPT}, {"buy_pnl", OPT}, {"buy_margin", OPT},
     {"buy_quantity", OPT}, {"buy_avg_open_price", OPT}, {"sell_pnl", OPT},
     {"sell_margin", OPT}, {"sell_quantity", OPT}, {"sell_avg_open_price", OPT},
     {"buy_market_value", OPT}, {"sell_market_value", OPT}, {"pnl", OPT},
     {"transaction_cost", OPT}, {"buy_transaction_cost", OPT}, {"sell_transaction_cost", OPT}});

// Account records: the portfolio's accounts, keyed by account type (written as its text).
inline constexpr auto kAccount = layout(
    "account_feeds",
    {{"algorithm_id", H}, {"backtest_id", H}, {"calendar_dt", H}, {"account_type", G},
     {"cash", A}, {"transaction_cost", A}, {"market_value", A}, {"total_value", A},
     {"margin", OPT}});
// clang-format on

// The feed kinds: each layout above once, in the feed service's order of kinds (which is also
// the order in which a flush posts them). Everything else about the kinds follows from this
// list: their number and names, the writer's queue lists and form fields, the widest record,
// the checks below and the layouts that the feeder shows Python (FEED_LAYOUTS).
template <typename F>
constexpr void for_each_layout(F &&f) {
  f(kRisk);
  f(kAccount);
  f(kPosition);
  f(kPlot);
  f(kLog);
  f(kTrade);
  f(kPortfolio);
}

inline constexpr std::size_t kKindCount = [] {
  std::size_t n = 0;
  for_each_layout([&](const auto &) { ++n; });
  return n;
}();

// The kinds' names, in the order of for_each_layout.
inline constexpr std::array<const char *, kKindCount> kKindNames = [] {
  std::array<const char *, kKindCount> names{};
  std::size_t i = 0;
  for_each_layout([&](const auto &l) { names[i++] = l.kind; });
  return names;
}();

// The position of the kind `name` in kKindNames; kKindCount when it is none of them.
constexpr std::size_t kind_index(const char *name) {
  std::size_t i = 0;
  while (i < kKindCount && !same_text(kKindNames[i], name)) ++i;
  return i;
}

inline constexpr std::size_t kMaxWidth = [] {
  std::size_t max = 0;
  for_each_layout([&](const auto &l) { max = l.width > max ? l.width : max; });
  return max;
}();

template <std::size_t N>
constexpr bool well_formed(const Layout<N> &l) {
  return l.in_fill_order() && l.names_unique() && l.field_is(0, "algorithm_id", H) &&
         l.field_is(1, "backtest_id", H) && l.count(H) == 3;
}

constexpr bool kinds_unique() {
  for (std::size_t i = 0; i < kKindCount; ++i)
    if (kind_index(kKindNames[i]) != i) return false;
  return true;
}

static_assert(
    [] {
      bool ok = true;
      for_each_layout([&](const auto &l) { ok = ok && well_formed(l); });
      return ok;
    }(),
    "a feed layout must begin with the run's ids and a time stamp, list its given fields before "
    "those read from the host, and name each field once");
static_assert(kinds_unique(), "each feed kind is listed once, under a name of its own");

}  // namespace kmp::core::feed_layouts
