"""`resend`: posting the spooled feed groups that the feed service did not take."""


def add_resend_arguments(parser):
    pass


def run_resend(args):
    raise SystemExit("resend: not built yet")
