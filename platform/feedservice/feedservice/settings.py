"""Where the mod's settings say its run-record database is, for the pages' default `--run-db`.

The settings file is the mod's, `~/.zentor/zentor.yml`; its `sqlite_path` names the database.
PyYAML reads it where it is installed; without it, a plain top-level `sqlite_path: value` line
(the value bare, or in single or double quotes) is read, which is how `init` writes it.
"""

import json
import os
import pathlib

_KEY = "sqlite_path"


def settings_path():
    return pathlib.Path(os.path.expanduser("~")) / ".zentor" / "zentor.yml"


def _read_yaml(text):
    import yaml

    found = yaml.safe_load(text)
    return found.get(_KEY) if isinstance(found, dict) else None


def _read_line(text):
    for line in text.splitlines():
        name, colon, value = line.partition(":")
        if not colon or name != _KEY:
            continue
        value = value.strip()
        if value.startswith('"'):
            try:
                return json.JSONDecoder().raw_decode(value)[0]
            except ValueError:
                return None
        if value.startswith("'"):
            end = value.find("'", 1)
            return value[1:end] if end > 0 else None
        return value.split(" #", 1)[0].strip() or None
    return None


def run_db_of_settings(path=None):
    """The `sqlite_path` of the settings file as a path, or None (no file, no key, unreadable)."""
    path = settings_path() if path is None else pathlib.Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    try:
        value = _read_yaml(text)
    except ImportError:
        value = _read_line(text)
    except Exception:  # a file YAML cannot read: no default, the service still starts
        return None
    return value if isinstance(value, str) and value else None
