"""`init` and `check`: getting a first run recorded and streamed."""


def add_init_arguments(parser):
    pass


def run_init(args):
    raise SystemExit("init: not built yet")


def add_check_arguments(parser):
    pass


def run_check(args):
    raise SystemExit("check: not built yet")
