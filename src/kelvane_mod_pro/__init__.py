"""Run recording and live feeds for kelvane backtests."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from kelvane_mod_pro.mod import KelvaneProMod

__version__ = "0.1.0"

__all__ = ["__version__", "load_mod"]


def load_mod() -> KelvaneProMod:
    """Entry point used by the host: returns a new, not yet started mod."""
    from kelvane_mod_pro.mod import KelvaneProMod

    return KelvaneProMod()
