"""Where the mod's settings say its run-record database is, for the pages' default `--run-db`.

The settings file is the mod's, `~/.zentor/zentor.yml`; its `sqlite_path` names the database.
PyYAML reads it where it is installed; without it, a plain top-level `sqlite_path: value` line
(the value bare, or in single or double quotes) is read, which is how `init` writes it.
"""

import json
import os
import pathlib
import stat

_KEY = "sqlite_path"
# Far more than any settings file holds; a larger file is no settings file.
_MAX_BYTES = 1 << 20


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


def _read_regular_file(path):
    """The file's text; OSError for anything but a regular file (a FIFO would block the service's
    start) or one past _MAX_BYTES."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise OSError(f"{path} is not a regular file")
        data = f.read(_MAX_BYTES + 1)
    if len(data) > _MAX_BYTES:
        raise OSError(f"{path} is larger than {_MAX_BYTES} bytes")
    return data.decode("utf-8")


def run_db_of_settings(path=None):
    """The `sqlite_path` of the settings file as a path, or None (no file, no key, unreadable)."""
    path = settings_path() if path is None else pathlib.Path(path)
    try:
        text = _read_regular_file(path)
    except (OSError, UnicodeDecodeError):
        return None
    try:
        value = _read_yaml(text)
    except ImportError:
        value = _read_line(text)
    except Exception:  # a file YAML cannot read: no default, the service still starts
        return None
    return value if isinstance(value, str) and value else None
