"""The user's settings file (~/.zentor/zentor.yml), read once and kept."""

from typing import Any

#: The settings map once a call of get_conf() has parsed a non-empty document; None until then.
#: Assigning None empties it.
conf: Any

class SettingsError(ValueError):
    """The settings file is not valid YAML, or holds a tag or value that is not allowed."""

    filename: str
    line: int
    column: int

def get_conf() -> Any:
    """The settings map (the cached one when there is one), or None when there are no settings.

    Logs a warning on the host's system logger when the file does not exist or no settings path
    is defined for the platform. Raises SettingsError for invalid YAML or a refused tag,
    UnicodeDecodeError for a file that is not UTF-8 and OSError subclasses for a file that cannot
    be read (IsADirectoryError for a folder at the path).
    """
