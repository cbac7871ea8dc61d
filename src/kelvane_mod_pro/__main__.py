"""Command line of the mod: ``kelvane-mod-pro COMMAND`` or ``python -m kelvane_mod_pro COMMAND``.

  init     write a settings template and create the run-record database
  check    report everything that would keep a run from being recorded and streamed
  runs     list the recorded runs, newest first
  resend   post the feed groups kept in the spool of unsent feeds
"""

import argparse
import importlib
import os
import sys

from kelvane_mod_pro import __version__

# command -> (module that implements it, one-line help); each module has
# add_{command}_arguments(parser) and run_{command}(args) -> exit status.
COMMANDS = {
    "init": ("kelvane_mod_pro._setup_cmds",
             "write a settings template and create the run-record database"),
    "check": ("kelvane_mod_pro._setup_cmds",
              "check the settings, folders, database and feed service"),
    "runs": ("kelvane_mod_pro._runs", "list the recorded runs, newest first"),
    "resend": ("kelvane_mod_pro._resend", "post the spooled feed groups that were not delivered"),
}


def program_name(argv0: str) -> str:
    """How the user called us: the console script by its name, else `python -m`."""
    name = os.path.basename(argv0)
    return "python -m kelvane_mod_pro" if name in ("__main__.py", "-c", "") else name


def make_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description=__doc__.splitlines()[0].replace("``", ""),
        epilog=f"`{prog} COMMAND --help` describes a command.")
    parser.add_argument("--version", action="version", version=f"kelvane_mod_pro {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    for name, (module_name, help_text) in COMMANDS.items():
        module = importlib.import_module(module_name)
        command = sub.add_parser(name, help=help_text, description=help_text)
        getattr(module, f"add_{name}_arguments")(command)
        command.set_defaults(run=getattr(module, f"run_{name}"))
    return parser


def main(argv=None):
    parser = make_parser(program_name(sys.argv[0]))
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
