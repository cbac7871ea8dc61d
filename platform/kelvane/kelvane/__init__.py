"""Stand-in kelvane host engine: the host's module layout, a day-by-day backtest loop and sample
market data, enough to run, show and test host mods."""

__version__ = "0.1.0"
