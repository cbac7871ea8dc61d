# Moving-average crossover on three stocks and one future.
#
# Each day, for every instrument: when the 10-day average of the close crosses above the 30-day
# average, go long (a fixed share of the portfolio); when it crosses below, close the position.
# The future trades one contract per signal, long or short.
#
# Names that the host puts into this file's globals: order_shares, order_target_percent, plot,
# history_bars, logger, context.

STOCKS = ["STK001", "STK002", "STK003"]
FUTURE = "FUT01.FUT"
FAST, SLOW = 10, 30
WEIGHT = 0.25


def init(context):
    context.above = {}
    logger.info(f"moving-average crossover {FAST}/{SLOW} on {', '.join(STOCKS)} and {FUTURE}")


def _crossing(context, order_book_id):
    """+1 when the fast average just rose above the slow one, -1 when it just fell below."""
    closes = history_bars(order_book_id, SLOW + 1)
    if len(closes) < SLOW + 1:
        return 0, None
    fast, slow = closes[-FAST:].mean(), closes[-SLOW:].mean()
    above = fast > slow
    before = context.above.get(order_book_id)
    context.above[order_book_id] = above
    if before is None or before == above:
        return 0, (fast, slow)
    return (1 if above else -1), (fast, slow)


def handle_bar(context, bar_dict):
    for stock in STOCKS:
        signal, averages = _crossing(context, stock)
        if signal > 0:
            logger.info(f"{stock}: fast {averages[0]:.2f} crossed above "
                        f"slow {averages[1]:.2f}, buying")
            order_target_percent(stock, WEIGHT)
        elif signal < 0:
            logger.info(f"{stock}: fast {averages[0]:.2f} crossed below "
                        f"slow {averages[1]:.2f}, selling")
            order_target_percent(stock, 0)

    signal, averages = _crossing(context, FUTURE)
    if signal:
        position = context.portfolio.positions.get(FUTURE)
        held = position.quantity if position is not None else 0
        target = signal  # one contract long or short
        logger.info(f"{FUTURE}: crossing {'up' if signal > 0 else 'down'}, "
                    f"from {held} to {target} contracts")
        order_shares(FUTURE, target - held)

    plot("total value", context.portfolio.total_value)
    plot("cash", context.portfolio.cash)
