"""Plain objects of a run: trades, positions, accounts, portfolios and the plot store.

Every attribute can be given by keyword (or by position, in the order listed) to the constructor
and assigned later. Each class carries only its own attributes: a stock position has no margin or
buy/sell attributes, a stock account no margin.
"""

import datetime

from kelvane.const import ACCOUNT_TYPE, INSTRUMENT_TYPE, POSITION_EFFECT, SIDE


class _Record:
    _fields = ()  # (name, default or a zero-argument factory marked by _Factory)

    def __init__(self, *args, **kwargs):
        if len(args) > len(self._fields):
            raise TypeError(
                f"{type(self).__name__}() takes at most {len(self._fields)} positional arguments"
            )
        names = [name for name, _ in self._fields]
        for name, value in zip(names, args):
            if name in kwargs:
                raise TypeError(f"{type(self).__name__}() got multiple values for {name!r}")
            kwargs[name] = value
        for name, default in self._fields:
            if name in kwargs:
                value = kwargs.pop(name)
            else:
                value = default() if isinstance(default, _Factory) else default
            setattr(self, name, value)
        if kwargs:
            raise TypeError(
                f"{type(self).__name__}() got unexpected keyword arguments: "
                f"{', '.join(sorted(kwargs))}"
            )

    def __repr__(self):
        shown = ", ".join(
            f"{name}={getattr(self, name, '<unset>')!r}"
            for name, _ in self._fields
            if name not in ("positions", "accounts")
        )
        return f"{type(self).__name__}({shown})"


class _Factory:
    def __init__(self, make):
        self._make = make

    def __call__(self):
        return self._make()


class Trade(_Record):
    _fields = (
        ("order_book_id", ""),
        ("order_id", 0),
        ("side", SIDE.BUY),
        ("position_effect", POSITION_EFFECT.OPEN),
        ("exec_id", 0),
        ("transaction_cost", 0.0),
        ("last_quantity", 0.0),
        ("last_price", 0.0),
        ("commission", 0.0),
        ("tax", 0.0),
        ("datetime", None),
    )


class StockPosition(_Record):
    type = INSTRUMENT_TYPE.CS
    _fields = (
        ("order_book_id", ""),
        ("quantity", 0.0),
        ("last_price", 0.0),
        ("avg_price", 0.0),
        ("market_value", 0.0),
        ("pnl", 0.0),
        ("transaction_cost", 0.0),
    )


class FuturePosition(_Record):
    type = INSTRUMENT_TYPE.FUTURE
    _fields = (
        ("order_book_id", ""),
        ("quantity", 0.0),
        ("last_price", 0.0),
        ("avg_price", 0.0),
        ("market_value", 0.0),
        ("margin", 0.0),
        ("buy_pnl", 0.0),
        ("buy_margin", 0.0),
        ("buy_quantity", 0.0),
        ("buy_avg_open_price", 0.0),
        ("sell_pnl", 0.0),
        ("sell_margin", 0.0),
        ("sell_quantity", 0.0),
        ("sell_avg_open_price", 0.0),
        ("buy_market_value", 0.0),
        ("sell_market_value", 0.0),
        ("pnl", 0.0),
        ("transaction_cost", 0.0),
        ("buy_transaction_cost", 0.0),
        ("sell_transaction_cost", 0.0),
    )


class StockAccount(_Record):
    type = ACCOUNT_TYPE.STOCK
    _fields = (
        ("cash", 0.0),
        ("transaction_cost", 0.0),
        ("market_value", 0.0),
        ("total_value", 0.0),
    )


class FutureAccount(_Record):
    type = ACCOUNT_TYPE.FUTURE
    _fields = StockAccount._fields + (("margin", 0.0),)


class Portfolio(_Record):
    _fields = (
        ("cash", 0.0),
        ("total_value", 0.0),
        ("market_value", 0.0),
        ("unit_net_value", 1.0),
        ("units", 0.0),
        ("static_unit_net_value", 1.0),
        ("total_returns", 0.0),
        ("annualized_returns", 0.0),
        ("portfolio_value", 0.0),
        ("daily_returns", 0.0),
        ("starting_cash", 0.0),
        ("positions", _Factory(dict)),
        ("accounts", _Factory(dict)),
    )


class PlotStore:
    """Plotted series: {series_name: {datetime.date: value}}, in the order series first appear."""

    def __init__(self):
        self._plots = {}

    def plot(self, series_name, value, date):
        if isinstance(date, datetime.datetime):
            date = date.date()
        elif not isinstance(date, datetime.date):
            raise TypeError(f"plot date must be a date, got {type(date).__name__}")
        # float() refuses non-numbers here, at the strategy's call, not later in a consumer.
        self._plots.setdefault(series_name, {})[date] = float(value)

    def get_plots(self):
        return self._plots
