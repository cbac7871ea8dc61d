"""python -m feedservice [--host H --port P --db DB]    serve
python -m feedservice export --db DB [--backtest-id N] --out DIR
python -m feedservice report --db DB --backtest-id N --out FILE.png"""
import sys

from .cli import main

sys.exit(main())
