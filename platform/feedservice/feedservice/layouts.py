"""The seven feed kinds and the names of their fields, by position."""

_COMMON = ("algorithm_id", "backtest_id")

FIELDS = {
    "risk_feeds": _COMMON + (
        "calendar_dt", "alpha", "beta", "sharpe", "sortino", "information_ratio",
        "annual_volatility", "max_drawdown", "annual_tracking_error", "annual_downside_risk",
    ),
    "account_feeds": _COMMON + (
        "calendar_dt", "account_type", "cash", "transaction_cost", "market_value",
        "total_value", "margin",
    ),
    "position_feeds": _COMMON + (
        "calendar_dt", "order_book_id", "type", "quantity", "last_price", "avg_price",
        "market_value", "margin", "buy_pnl", "buy_margin", "buy_quantity", "buy_avg_open_price",
        "sell_pnl", "sell_margin", "sell_quantity", "sell_avg_open_price", "buy_market_value",
        "sell_market_value", "pnl", "transaction_cost", "buy_transaction_cost",
        "sell_transaction_cost",
    ),
    "plot_feeds": _COMMON + ("calendar_dt", "series_name", "value"),
    "log_feeds": _COMMON + ("datetime", "text", "log_tag"),
    "trade_feeds": _COMMON + (
        "calendar_dt", "order_book_id", "order_id", "side", "position_effect", "exec_id",
        "transaction_cost", "last_quantity", "last_price", "commission", "tax",
    ),
    "portfolio_feeds": _COMMON + (
        "calendar_dt", "is_benchmark", "cash", "total_value", "market_value", "unit_net_value",
        "units", "static_unit_net_value", "total_returns", "annualized_returns",
        "portfolio_value", "daily_returns", "starting_cash",
    ),
}

#: Feed kinds in the order the mod's writer visits them.
KINDS = tuple(FIELDS)

WIDTHS = {kind: len(names) for kind, names in FIELDS.items()}

#: The kinds by the names the JSON API gives them (/api/runs/<id>/<name>).
KIND_NAMES = {"trades": "trade_feeds", "logs": "log_feeds", "risk": "risk_feeds",
              "portfolio": "portfolio_feeds", "plots": "plot_feeds",
              "positions": "position_feeds", "accounts": "account_feeds"}
assert sorted(KIND_NAMES.values()) == sorted(KINDS)

assert WIDTHS == {
    "trade_feeds": 13, "log_feeds": 5, "risk_feeds": 12, "portfolio_feeds": 15,
    "plot_feeds": 5, "position_feeds": 24, "account_feeds": 9,
}
