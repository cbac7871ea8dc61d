"""Command line of the mod: ``python -m kelvane_mod_pro COMMAND``.

  init     write a settings template and create the run-record database
  check    report everything that would keep a run from being recorded and streamed
  resend   post the feed groups kept in the spool of unsent feeds
"""

import argparse
import importlib
import sys

# command -> (module that implements it, one-line help); each module has
# add_arguments(parser) and run(args) -> exit status.
COMMANDS = {
    "init": ("kelvane_mod_pro._setup_cmds",
             "write a settings template and create the run-record database"),
    "check": ("kelvane_mod_pro._setup_cmds",
              "check the settings, folders, database and feed service"),
    "resend": ("kelvane_mod_pro._resend", "post the spooled feed groups that were not delivered"),
}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m kelvane_mod_pro",
                                     description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, (module_name, help_text) in COMMANDS.items():
        module = importlib.import_module(module_name)
        command = sub.add_parser(name, help=help_text, description=help_text)
        getattr(module, f"add_{name}_arguments")(command)
        command.set_defaults(run=getattr(module, f"run_{name}"))
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
