# Trades for a few days, then fails: shows how a run that raises is reported and torn down.

FAIL_AFTER_DAYS = 5


def init(context):
    context.days = 0


def handle_bar(context, bar_dict):
    context.days += 1
    order_shares("STK001", 100)
    plot("days", context.days)
    logger.info(f"day {context.days}: bought 100 STK001 at {bar_dict['STK001'].close:.2f}")
    if context.days > FAIL_AFTER_DAYS:
        raise RuntimeError(f"strategy gave up on day {context.days}")
