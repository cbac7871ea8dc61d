"""The user's settings file (~/.zentor/zentor.yml), read once and kept."""

from typing import Any

#: The settings map once a call of get_conf() has parsed a non-empty document; None until then.
#: Assigning None empties it.
conf: Any

#: The settings keys the mod reads: (name, type, default, read_by, doc, example) for each, the
#: default (None: the key is required) and the template's example value as YAML text.
SETTINGS: tuple[tuple[str, str, str | None, str, str, str | None], ...]

class SettingsError(ValueError):
    """The settings file is a document that Python's safe YAML loader refuses (invalid YAML, a tag
    other than the standard ones, a value that does not fit its tag, ...), or one beyond the
    reader's bounds (nesting depth, merge keys). The message names the file, line and column."""

    filename: str
    line: int
    column: int

def get_conf() -> Any:
    """The settings map (the cached one when there is one), or None when there are no settings.

    The map is what `yaml.safe_load` returns for the file: YAML 1.1 types (str, int, float, bool,
    None, bytes, datetime.date and datetime.datetime, set, lists of pairs for !!omap and !!pairs,
    lists and dicts), with merge keys applied and aliases as shared objects.

    Logs a warning on the host's system logger when the file does not exist or no settings path
    is defined for the platform. Raises SettingsError for a document that is refused,
    UnicodeDecodeError for a file that is not UTF-8 and OSError subclasses for a file that cannot
    be read (IsADirectoryError for a folder at the path; OSError with EINVAL, at once, for a FIFO
    or a device).
    """
