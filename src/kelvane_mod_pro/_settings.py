"""The settings keys the mod reads, and what is made from them.

The table itself is native (kelvane_mod_pro.conf.SETTINGS, from which the readers take their key
names); this module gives it Python's shape and makes from it what `check` knows of each key,
the settings template that `init` writes, and the README's settings table (scripts/settings_docs.py
writes that table and examples/zentor.yml).
"""

from __future__ import annotations

import textwrap
from typing import NamedTuple

from kelvane_mod_pro import conf


class Setting(NamedTuple):
    name: str
    type: str
    default: str | None  # YAML text; None: the key is required
    read_by: str
    doc: str
    example: str | None  # YAML text of the template's value (required keys)

    @property
    def required(self) -> bool:
        return self.default is None


SETTINGS = tuple(Setting(*row) for row in conf.SETTINGS)
BY_NAME = {s.name: s for s in SETTINGS}

# The Python types of the values that `check` takes for a key of each type; keys of other types
# are checked by the class that reads them.
PYTHON_TYPES = {"text": (str,), "port": (int, str), "path": (str,)}

REQUIRED = tuple(s.name for s in SETTINGS if s.required)
OPTIONAL = tuple(s.name for s in SETTINGS if not s.required)
PATHS = tuple(s.name for s in SETTINGS if s.type == "path")

WIDTH = 96


def template(values: dict[str, str], header: str) -> str:
    """The settings file: `header` (comment lines), then each key under its documentation line,
    a required key with its value from `values` (YAML text) or the table's example, an optional
    one commented out with its default."""
    parts = [header.rstrip("\n") + "\n"]
    for s in SETTINGS:
        doc = textwrap.wrap(s.doc[0].upper() + s.doc[1:] + ".", WIDTH - 2)
        lines = [f"# {line}" for line in doc]
        if s.required:
            lines.append(f"{s.name}: {values.get(s.name, s.example)}")
        else:
            lines.append(f"# {s.name}: {s.default}")
        parts.append("\n".join(lines) + "\n")
    return "\n".join(parts)


def markdown_table() -> str:
    """The README's settings table."""
    rows = ["| key | type | default | read by | use |", "|---|---|---|---|---|"]
    for s in SETTINGS:
        default = "(required)" if s.required else f"`{s.default}`"
        rows.append(f"| `{s.name}` | {s.type} | {default} | `{s.read_by}` | {s.doc} |")
    return "\n".join(rows) + "\n"
