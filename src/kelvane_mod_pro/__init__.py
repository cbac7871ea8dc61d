"""Run recording and live feeds for kelvane backtests."""

__version__ = "0.1.0"


def load_mod():
    """Entry point used by the host: returns a new, not yet started mod."""
    from kelvane_mod_pro.mod import KelvaneProMod

    return KelvaneProMod()
