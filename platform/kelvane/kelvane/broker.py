"""Order filling, positions and accounts of a run.

Market orders fill at once at the day's close (moved by the configured slippage, a fraction of the
price, against the order). Per-instrument state lives in NumPy arrays; the position and account
objects that mods and strategies read are refreshed from them once a day (vectorised) and after
each fill (for the instrument filled only).

Costs: stocks pay a commission of 0.08% of the traded value and, on sales, a tax of 0.1%; futures
a commission of 0.01% of the traded notional and no tax; commissions are multiplied by
`mod.sys_simulation.commission_multiplier`. Transaction costs shown on positions and accounts are
those of the current trading day.

Stock account: cash, market value (sum of quantity x price), total value = cash + market value.
Future account: balance = starting cash + realised profit - costs; total value = balance +
unrealised profit; margin = notional x margin rate x `base.margin_multiplier`; cash = total value
- margin (free funds); market value = net notional (long minus short). A stock position's pnl and a
future position's buy/sell pnl are unrealised, against the average (open) price.
"""

import math

import numpy as np

from kelvane.const import ACCOUNT_TYPE, INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from kelvane.events import EVENT, Event
from kelvane.model import FutureAccount, FuturePosition, StockAccount, StockPosition, Trade
from kelvane.utils.logger import user_system_log
from kelvane.utils.risk import annualise

STOCK_COMMISSION_RATE = 0.0008
STOCK_TAX_RATE = 0.001
FUTURE_COMMISSION_RATE = 0.0001
_EPS = 1e-9


def _new_average(old_qty, old_avg, delta, price):
    new_qty = old_qty + delta
    if new_qty == 0:
        return 0.0
    if old_qty == 0 or (old_qty > 0) != (new_qty > 0):
        return price
    if abs(new_qty) > abs(old_qty):
        return (old_qty * old_avg + delta * price) / new_qty
    return old_avg


class Broker:
    def __init__(self, env, bundle, accounts, commission_multiplier=1, slippage=0,
                 validate_position=True, margin_multiplier=1):
        self.env = env
        self.bundle = bundle
        self.ids = bundle.order_book_ids
        self.index = bundle.index
        n = len(self.ids)
        kinds = [bundle.instruments[i].type for i in self.ids]
        self.is_future = np.array([k is INSTRUMENT_TYPE.FUTURE for k in kinds], dtype=bool)
        self.tradable = np.array([k is not INSTRUMENT_TYPE.INDX for k in kinds], dtype=bool)
        self.mult = np.array([bundle.instruments[i].contract_multiplier for i in self.ids])
        self.margin_rate = np.array([bundle.instruments[i].margin_rate for i in self.ids])
        self.commission_multiplier = float(commission_multiplier)
        self.slippage = float(slippage)
        self.validate_position = bool(validate_position)
        self.margin_multiplier = float(margin_multiplier)
        if not self.slippage >= 0:
            raise ValueError(f"slippage must be a fraction >= 0, got {slippage!r}")

        # Valuation uses the last known close; trading needs a close on the day itself.
        close = bundle.close
        valid = ~np.isnan(close)
        last_row = np.where(valid, np.arange(close.shape[0])[:, None], 0)
        np.maximum.accumulate(last_row, axis=0, out=last_row)
        filled = close[last_row, np.arange(n)]
        self.valuation_close = np.where(np.isnan(filled), 0.0, filled)
        self.close = close

        self.qty = np.zeros(n, dtype=np.int64)
        self.avg = np.zeros(n)
        self.buy_qty = np.zeros(n, dtype=np.int64)
        self.sell_qty = np.zeros(n, dtype=np.int64)
        self.buy_avg = np.zeros(n)
        self.sell_avg = np.zeros(n)
        self.cost_today = np.zeros(n)
        self.buy_cost_today = np.zeros(n)
        self.sell_cost_today = np.zeros(n)
        self.price = self.valuation_close[0] if close.shape[0] else np.zeros(n)
        self.raw = self.price

        self.stock_account = None
        self.future_account = None
        self.accounts = {}
        self.starting_cash = 0.0
        for key, cash in accounts.items():
            try:
                kind = ACCOUNT_TYPE[str(key)]
            except KeyError:
                raise ValueError(f"unknown account type {key!r} in base.accounts") from None
            cash = float(cash)
            self.starting_cash += cash
            if kind is ACCOUNT_TYPE.STOCK:
                self.stock_account = StockAccount(cash=cash, total_value=cash)
                self.accounts[kind] = self.stock_account
            else:
                self.future_account = FutureAccount(cash=cash, total_value=cash)
                self.accounts[kind] = self.future_account
        self.stock_cash = self.stock_account.cash if self.stock_account else 0.0
        self.future_balance = self.future_account.cash if self.future_account else 0.0
        self.stock_cost_today = 0.0
        self.future_cost_today = 0.0

        self.positions = {}
        self._held = {}  # instrument index -> position object
        self._order_id = 0
        self._exec_id = 0
        self.trade_count = 0
        self.portfolio = None  # set by the loop; refreshed after each fill
        self.days = 1

    # -- prices and valuation ---------------------------------------------------------------

    def set_day(self, row):
        self.price = self.valuation_close[row]
        self.raw = self.close[row]
        self.refresh()

    def refresh(self):
        """All held positions and both accounts from the arrays."""
        if self._held:
            idx = np.fromiter(self._held, dtype=np.int64, count=len(self._held))
            objs = list(self._held.values())
            p = self.price[idx]
            fut = self.is_future[idx]
            if not fut.any():
                self._refresh_stocks(idx, objs, p)
            else:
                s = ~fut
                if s.any():
                    self._refresh_stocks(idx[s], [o for o, f in zip(objs, fut) if not f], p[s])
                self._refresh_futures(idx[fut], [o for o, f in zip(objs, fut) if f], p[fut])
        self._refresh_accounts()

    def _refresh_stocks(self, idx, objs, p):
        q = self.qty[idx]
        mv = q * p
        pnl = (p - self.avg[idx]) * q
        for o, qi, pi, ai, mvi, pnli, ci in zip(
            objs, q.tolist(), p.tolist(), self.avg[idx].tolist(), mv.tolist(), pnl.tolist(),
            self.cost_today[idx].tolist(),
        ):
            o.quantity = qi
            o.last_price = pi
            o.avg_price = ai
            o.market_value = mvi
            o.pnl = pnli
            o.transaction_cost = ci

    def _refresh_futures(self, idx, objs, p):
        m = self.mult[idx]
        rate = self.margin_rate[idx] * self.margin_multiplier
        bq, sq = self.buy_qty[idx], self.sell_qty[idx]
        ba, sa = self.buy_avg[idx], self.sell_avg[idx]
        bmv, smv = bq * p * m, sq * p * m
        bpnl, spnl = (p - ba) * bq * m, (sa - p) * sq * m
        bmg, smg = bmv * rate, smv * rate
        net = bq - sq
        avg = np.where(net >= 0, ba, sa)
        cols = (net, p, avg, bmv - smv, bmg + smg, bpnl, bmg, bq, ba, spnl, smg, sq, sa, bmv, smv,
                bpnl + spnl, self.cost_today[idx], self.buy_cost_today[idx],
                self.sell_cost_today[idx])
        for o, v in zip(objs, zip(*(c.tolist() for c in cols))):
            (o.quantity, o.last_price, o.avg_price, o.market_value, o.margin, o.buy_pnl,
             o.buy_margin, o.buy_quantity, o.buy_avg_open_price, o.sell_pnl, o.sell_margin,
             o.sell_quantity, o.sell_avg_open_price, o.buy_market_value, o.sell_market_value,
             o.pnl, o.transaction_cost, o.buy_transaction_cost, o.sell_transaction_cost) = v

    def _refresh_accounts(self):
        self._refresh_stock_account()
        self._refresh_future_account()
        self.refresh_portfolio()

    def _refresh_stock_account(self):
        a = self.stock_account
        if a is not None:
            a.cash = self.stock_cash
            a.market_value = float(np.dot(self.qty, self.price))
            a.total_value = a.cash + a.market_value
            a.transaction_cost = self.stock_cost_today

    def _refresh_future_account(self):
        a = self.future_account
        if a is not None:
            p = self.price
            pm = p * self.mult
            unrealised = float(np.dot(self.buy_qty, (p - self.buy_avg) * self.mult)
                               + np.dot(self.sell_qty, (self.sell_avg - p) * self.mult))
            a.margin = float(np.dot(self.buy_qty + self.sell_qty,
                                    pm * self.margin_rate)) * self.margin_multiplier
            a.market_value = float(np.dot(self.buy_qty - self.sell_qty, pm))
            a.total_value = self.future_balance + unrealised
            a.cash = a.total_value - a.margin
            a.transaction_cost = self.future_cost_today

    def refresh_portfolio(self):
        """The portfolio's figures from the accounts; `days` counts calendar days since the
        start date, both included."""
        pf = self.portfolio
        if pf is None:
            return
        cash = market_value = total = 0.0
        for a in self.accounts.values():
            cash += a.cash
            market_value += a.market_value
            total += a.total_value
        pf.cash = cash
        pf.market_value = market_value
        pf.total_value = pf.portfolio_value = total
        unv = total / pf.units if pf.units else math.nan
        pf.unit_net_value = unv
        static = pf.static_unit_net_value
        pf.daily_returns = unv / static - 1.0 if static else math.nan
        pf.total_returns = unv - 1.0
        pf.annualized_returns = annualise(pf.total_returns, self.days)

    # -- orders --------------------------------------------------------------------------

    def _reject(self, order_book_id, amount, reason):
        user_system_log.warning(
            f"order rejected: {order_book_id} {amount:+d}: {reason}"
        )
        self.env.event_bus.publish_event(
            Event(EVENT.ORDER_CREATION_REJECT, order_book_id=order_book_id, quantity=amount,
                  reason=reason)
        )
        return None

    def _lookup(self, order_book_id):
        k = self.index.get(order_book_id)
        if k is None:
            raise ValueError(f"unknown instrument {order_book_id!r}")
        return k

    def order_shares(self, order_book_id, amount):
        """Buys (amount > 0) or sells (amount < 0) whole units at today's close.
        Returns the order id, or None when the order is rejected (logged as a warning)."""
        k = self._lookup(order_book_id)
        if (isinstance(amount, bool)
                or not isinstance(amount, (int, float, np.integer, np.floating))):
            raise TypeError(f"amount must be a number, got {type(amount).__name__}")
        if not math.isfinite(amount):
            raise ValueError(f"amount must be finite, got {amount!r}")
        amount = int(amount)
        if amount == 0:
            return None
        if not self.tradable[k]:
            return self._reject(order_book_id, amount, "instrument is not tradable")
        price = float(self.raw[k])
        if math.isnan(price):
            return self._reject(order_book_id, amount, "no price today")
        if self.is_future[k]:
            if self.future_account is None:
                return self._reject(order_book_id, amount, "no FUTURE account configured")
            return self._order_future(k, amount, price)
        if self.stock_account is None:
            return self._reject(order_book_id, amount, "no STOCK account configured")
        return self._order_stock(k, amount, price)

    def order_target_percent(self, order_book_id, percent):
        """Orders the amount that makes the instrument's value `percent` of the portfolio."""
        k = self._lookup(order_book_id)
        price = float(self.raw[k])
        if math.isnan(price):
            return self._reject(order_book_id, 0, "no price today")
        target_value = self.portfolio.total_value * float(percent)
        if self.is_future[k]:
            target = int(target_value / (price * self.mult[k]))
            current = int(self.buy_qty[k] - self.sell_qty[k])
        else:
            target = int(target_value / price)
            current = int(self.qty[k])
        return self.order_shares(order_book_id, target - current)

    def _next_order_id(self):
        self._order_id += 1
        return self._order_id

    def _fill_price(self, price, side):
        return price * (1.0 + self.slippage) if side is SIDE.BUY else price * (1.0 - self.slippage)

    def _position(self, k, cls):
        pos = self._held.get(k)
        if pos is None:
            pos = cls(order_book_id=self.ids[k])
            self._held[k] = pos
            self.positions[self.ids[k]] = pos
        return pos

    def _order_stock(self, k, amount, price):
        oid = self.ids[k]
        side = SIDE.BUY if amount > 0 else SIDE.SELL
        fill = self._fill_price(price, side)
        qty = abs(amount)
        value = fill * qty
        commission = value * STOCK_COMMISSION_RATE * self.commission_multiplier
        tax = value * STOCK_TAX_RATE if side is SIDE.SELL else 0.0
        cost = commission + tax
        held = int(self.qty[k])
        if side is SIDE.BUY and value + cost > self.stock_cash + _EPS:
            return self._reject(oid, amount, f"not enough cash: need {value + cost:.2f}, "
                                             f"have {self.stock_cash:.2f}")
        if side is SIDE.SELL and self.validate_position and qty > held:
            return self._reject(oid, amount, f"not enough position: hold {held}")
        order_id = self._next_order_id()
        effect = POSITION_EFFECT.OPEN if abs(held + amount) > abs(held) else POSITION_EFFECT.CLOSE
        self.avg[k] = _new_average(held, float(self.avg[k]), amount, fill)
        self.qty[k] = held + amount
        self.stock_cash -= amount * fill + cost
        self.cost_today[k] += cost
        self.stock_cost_today += cost
        pos = self._position(k, StockPosition)
        mark = float(self.price[k])
        avg = float(self.avg[k])
        qty_now = held + amount
        pos.quantity = qty_now
        pos.last_price = mark
        pos.avg_price = avg
        pos.market_value = qty_now * mark
        pos.pnl = (mark - avg) * qty_now
        pos.transaction_cost = float(self.cost_today[k])
        self._after_fill(k, self.stock_account, held * mark, qty_now * mark)
        self._publish_trade(order_id, k, side, effect, qty, fill, commission, tax,
                            self.stock_account)
        return order_id

    def _order_future(self, k, amount, price):
        oid = self.ids[k]
        order_id = None
        side = SIDE.BUY if amount > 0 else SIDE.SELL
        fill = self._fill_price(price, side)
        mult = float(self.mult[k])
        rate = float(self.margin_rate[k]) * self.margin_multiplier
        remaining = abs(amount)
        pos = self._position(k, FuturePosition)
        opposite = int(self.sell_qty[k] if side is SIDE.BUY else self.buy_qty[k])
        legs = []
        if opposite:
            legs.append((POSITION_EFFECT.CLOSE, min(remaining, opposite)))
            remaining -= legs[0][1]
        if remaining:
            legs.append((POSITION_EFFECT.OPEN, remaining))
        for effect, qty in legs:
            notional = fill * qty * mult
            commission = notional * FUTURE_COMMISSION_RATE * self.commission_multiplier
            if effect is POSITION_EFFECT.OPEN:
                need = notional * rate + commission
                if need > self.future_account.cash + _EPS:
                    self._reject(oid, amount, f"not enough margin to open {qty}: need "
                                              f"{need:.2f}, have {self.future_account.cash:.2f}")
                    break
                if side is SIDE.BUY:
                    self.buy_avg[k] = _new_average(int(self.buy_qty[k]), float(self.buy_avg[k]),
                                                   qty, fill)
                    self.buy_qty[k] += qty
                else:
                    self.sell_avg[k] = _new_average(int(self.sell_qty[k]),
                                                    float(self.sell_avg[k]), qty, fill)
                    self.sell_qty[k] += qty
            else:
                if side is SIDE.BUY:  # buying back a short
                    self.future_balance += (float(self.sell_avg[k]) - fill) * qty * mult
                    self.sell_qty[k] -= qty
                    if not self.sell_qty[k]:
                        self.sell_avg[k] = 0.0
                else:
                    self.future_balance += (fill - float(self.buy_avg[k])) * qty * mult
                    self.buy_qty[k] -= qty
                    if not self.buy_qty[k]:
                        self.buy_avg[k] = 0.0
            if order_id is None:
                order_id = self._next_order_id()
            self.future_balance -= commission
            self.future_cost_today += commission
            self.cost_today[k] += commission
            if side is SIDE.BUY:
                self.buy_cost_today[k] += commission
            else:
                self.sell_cost_today[k] += commission
            self._refresh_futures(np.array([k]), [pos], self.price[k:k + 1])
            self._refresh_future_account()
            self.refresh_portfolio()
            self._publish_trade(order_id, k, side, effect, qty, fill, commission, 0.0,
                                self.future_account)
        return order_id

    def _after_fill(self, k, account, old_mv, new_mv):
        account.cash = self.stock_cash
        account.market_value += new_mv - old_mv
        account.total_value = account.cash + account.market_value
        account.transaction_cost = self.stock_cost_today
        self.refresh_portfolio()

    def _publish_trade(self, order_id, k, side, effect, qty, fill, commission, tax, account):
        self._exec_id += 1
        self.trade_count += 1
        trade = Trade(
            order_book_id=self.ids[k], order_id=order_id, side=side, position_effect=effect,
            exec_id=self._exec_id, transaction_cost=commission + tax, last_quantity=qty,
            last_price=fill, commission=commission, tax=tax, datetime=self.env.trading_dt,
        )
        self.env.event_bus.publish_event(Event(EVENT.TRADE, trade=trade, account=account))

    # -- settlement ------------------------------------------------------------------------

    def settle(self):
        """End of day: closed positions go, the day's costs start again from zero."""
        for k in [k for k in self._held
                  if not (self.qty[k] or self.buy_qty[k] or self.sell_qty[k])]:
            del self.positions[self.ids[k]]
            del self._held[k]
            self.avg[k] = self.buy_avg[k] = self.sell_avg[k] = 0.0
        self.cost_today[:] = 0.0
        self.buy_cost_today[:] = 0.0
        self.sell_cost_today[:] = 0.0
        self.stock_cost_today = 0.0
        self.future_cost_today = 0.0
