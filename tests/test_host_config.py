"""The host's configuration tree, default configuration, calendar, enums and plain objects."""

import copy
import datetime
import json

import numpy as np
import pytest

from kelvane.calendar import TradingCalendar, weekdays_between
from kelvane.config import ConfigTree, default_config
from kelvane.const import ACCOUNT_TYPE, INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from kelvane.model import (
    FutureAccount,
    FuturePosition,
    PlotStore,
    Portfolio,
    StockAccount,
    StockPosition,
    Trade,
)


@pytest.fixture
def tree():
    return ConfigTree({"base": {"start_date": datetime.date(2020, 1, 2), "accounts": {"STOCK": 5}},
                       "mod": {"x": {"k": 1}}})


class TestConfigTree:
    def test_nested_mappings_are_nodes_reached_by_attribute_and_item(self, tree):
        assert isinstance(tree.base, ConfigTree)
        assert tree.base.start_date == datetime.date(2020, 1, 2)
        assert tree["base"]["accounts"]["STOCK"] == 5
        assert tree.mod.x is tree["mod"]["x"]
        assert "base" in tree and "k" in tree.mod.x and "nope" not in tree.mod

    def test_missing_attribute_and_missing_item_raise_their_own_class(self, tree):
        with pytest.raises(AttributeError):
            tree.base.nope
        with pytest.raises(KeyError):
            tree.base["nope"]
        assert not hasattr(tree.mod, "tallmark_data")

    def test_assignment_by_attribute_and_item_wraps_mappings(self, tree):
        tree.base.data_bundle_path = "/data"
        tree["mod"]["tallmark_data"] = {"mivora_client_port": 1}
        tree.mod.tallmark_data.mivora_client_port = "2"
        assert tree.base["data_bundle_path"] == "/data"
        assert isinstance(tree.mod.tallmark_data, ConfigTree)
        assert tree.mod["tallmark_data"]["mivora_client_port"] == "2"
        tree.base.update({"more": {"a": 1}})
        assert tree.base.more.a == 1

    def test_is_a_real_dict_that_json_and_copies_understand(self, tree):
        assert isinstance(tree, dict)
        assert json.loads(json.dumps(tree.mod)) == {"x": {"k": 1}}
        clone = copy.deepcopy(tree)
        clone.mod.x.k = 2
        assert tree.mod.x.k == 1 and isinstance(clone.mod.x, ConfigTree)
        assert tree.to_dict()["mod"] == {"x": {"k": 1}} and type(tree.to_dict()["mod"]) is dict

    def test_delete_attribute(self, tree):
        del tree.mod.x
        assert "x" not in tree.mod
        with pytest.raises(AttributeError):
            del tree.mod.x


class TestDefaultConfig:
    @pytest.mark.parametrize("path", [
        "base.start_date", "base.end_date", "base.accounts", "base.frequency", "base.benchmark",
        "base.margin_multiplier", "base.strategy_file", "base.data_bundle_path",
        "base.trading_calendar", "mod.sys_simulation.commission_multiplier",
        "mod.sys_simulation.matching_type", "mod.sys_simulation.slippage",
        "mod.sys_risk.validate_position", "mod.tallmark_data.mivora_client_username",
        "mod.tallmark_data.mivora_client_password", "mod.tallmark_data.mivora_client_addr",
        "mod.tallmark_data.mivora_client_port", "extra.enable_profiler",
    ])
    def test_every_host_value_is_present(self, path):
        node = default_config()
        for part in path.split("."):
            assert part in node, path
            node = getattr(node, part)

    def test_defaults(self):
        c = default_config()
        assert type(c.base.start_date) is datetime.date and c.base.start_date <= c.base.end_date
        assert c.base.accounts == {"STOCK": 100000}
        assert (c.base.frequency, c.base.benchmark, c.base.margin_multiplier) == ("1d", None, 1)
        assert c.extra.enable_profiler is False
        assert len(c.base.trading_calendar) > 0

    def test_overrides_merge_into_sections_and_replace_accounts(self):
        c = default_config(base={"start_date": "2020-01-06", "end_date": "2020-01-10",
                                 "accounts": {"FUTURE": 7}, "benchmark": "IDX"},
                           mod={"sys_simulation": {"slippage": 0.01}, "mine": {"a": 1}})
        assert c.base.start_date == datetime.date(2020, 1, 6)
        assert c.base.accounts == {"FUTURE": 7}
        assert c.mod.sys_simulation.slippage == 0.01
        assert c.mod.sys_simulation.matching_type == "current_bar"
        assert c.mod.mine.a == 1 and "tallmark_data" in c.mod
        assert list(c.base.trading_calendar) == [datetime.date(2020, 1, d) for d in range(6, 11)]

    def test_bad_date_text_is_a_value_error(self):
        with pytest.raises(ValueError, match="start_date"):
            default_config(base={"start_date": "06/01/2020"})


class TestTradingCalendar:
    cal = TradingCalendar([datetime.date(2020, 1, 6), datetime.date(2020, 1, 7),
                           datetime.date(2020, 1, 9)])

    @pytest.mark.parametrize("value, index", [
        (datetime.date(2020, 1, 1), 0),
        (datetime.date(2020, 1, 6), 0),
        (datetime.date(2020, 1, 7), 1),
        (datetime.date(2020, 1, 8), 2),  # between two dates: the next one's slot
        (datetime.date(2020, 1, 9), 2),
        (datetime.date(2020, 1, 10), 3),
        (datetime.datetime(2020, 1, 7, 15, 0), 1),
        (np.datetime64("2020-01-09"), 2),
    ])
    def test_searchsorted_is_leftmost(self, value, index):
        got = self.cal.searchsorted(value)
        assert got == index and type(got) is int
        assert np.searchsorted(self.cal.dates, np.datetime64(value, "D")) == index

    def test_sequence_behaviour(self):
        assert len(self.cal) == 3
        assert self.cal[0] == datetime.date(2020, 1, 6) and type(self.cal[-1]) is datetime.date
        assert list(self.cal)[1] == datetime.date(2020, 1, 7)
        assert datetime.date(2020, 1, 7) in self.cal and datetime.date(2020, 1, 8) not in self.cal
        assert self.cal.dates.dtype == np.dtype("datetime64[D]")

    def test_refuses_unsorted_dates(self):
        with pytest.raises(ValueError, match="ascending"):
            TradingCalendar([datetime.date(2020, 1, 7), datetime.date(2020, 1, 6)])

    def test_weekdays_between(self):
        days = weekdays_between(datetime.date(2020, 1, 3), datetime.date(2020, 1, 13)).tolist()
        assert days == [datetime.date(2020, 1, d) for d in (3, 6, 7, 8, 9, 10, 13)]


@pytest.mark.parametrize("member, text", [
    (SIDE.BUY, "BUY"), (SIDE.SELL, "SELL"), (POSITION_EFFECT.OPEN, "OPEN"),
    (POSITION_EFFECT.CLOSE, "CLOSE"), (POSITION_EFFECT.CLOSE_TODAY, "CLOSE_TODAY"),
    (INSTRUMENT_TYPE.CS, "CS"), (INSTRUMENT_TYPE.FUTURE, "FUTURE"),
    (ACCOUNT_TYPE.STOCK, "STOCK"), (ACCOUNT_TYPE.FUTURE, "FUTURE"),
])
def test_enum_text_form(member, text):
    assert str(member) == text and f"{member}" == text


FUTURE_FIELDS = ["quantity", "last_price", "avg_price", "market_value", "margin", "buy_pnl",
                 "buy_margin", "buy_quantity", "buy_avg_open_price", "sell_pnl", "sell_margin",
                 "sell_quantity", "sell_avg_open_price", "buy_market_value", "sell_market_value",
                 "pnl", "transaction_cost", "buy_transaction_cost", "sell_transaction_cost"]


class TestModel:
    def test_stock_position_has_only_its_own_attributes(self):
        p = StockPosition(order_book_id="A", quantity=10, last_price=2.5)
        assert p.type is INSTRUMENT_TYPE.CS and (p.quantity, p.last_price, p.pnl) == (10, 2.5, 0.0)
        missing = [f for f in FUTURE_FIELDS if not hasattr(p, f)]
        assert missing == [f for f in FUTURE_FIELDS
                           if f.startswith(("buy_", "sell_")) or f == "margin"]

    def test_future_position_has_all_nineteen_numbers(self):
        p = FuturePosition(order_book_id="F", sell_margin=3.0)
        assert p.type is INSTRUMENT_TYPE.FUTURE
        assert all(isinstance(getattr(p, f), float) for f in FUTURE_FIELDS) and p.sell_margin == 3.0

    def test_accounts(self):
        assert not hasattr(StockAccount(cash=1.0), "margin")
        assert FutureAccount(margin=0).margin == 0

    def test_constructor_by_position_and_refusals(self):
        t = Trade("A", 7, SIDE.SELL)
        assert (t.order_book_id, t.order_id, t.side, t.commission) == ("A", 7, SIDE.SELL, 0.0)
        with pytest.raises(TypeError, match="unexpected"):
            StockPosition(margin=1.0)
        with pytest.raises(TypeError, match="multiple"):
            Trade("A", order_book_id="B")

    def test_portfolio_maps_are_not_shared(self):
        a, b = Portfolio(), Portfolio()
        a.positions["X"] = 1
        assert b.positions == {} and a.unit_net_value == 1.0

    def test_plot_store_keys_by_date(self):
        store = PlotStore()
        store.plot("s", 1, datetime.datetime(2020, 1, 6, 15))
        store.plot("s", np.float64(2.5), datetime.date(2020, 1, 7))
        assert store.get_plots() == {"s": {datetime.date(2020, 1, 6): 1.0,
                                           datetime.date(2020, 1, 7): 2.5}}
        with pytest.raises((TypeError, ValueError)):
            store.plot("s", "high", datetime.date(2020, 1, 8))
