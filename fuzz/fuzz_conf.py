"""Fuzz target: the settings loader over arbitrary file bytes.

    python fuzz/fuzz_conf.py [libFuzzer options] [corpus folders]   (atheris)
    python fuzz/fuzz_conf.py --hypothesis N                          (fallback)

Each input is written as ~/.zentor/zentor.yml under a private HOME and read with an empty cache.
Errors the loader is meant to give (invalid YAML, not UTF-8, refused tags...) are fine; anything
else, a crash or an exception of another class, is a finding. So is a text that Python's safe
YAML loaders (PyYAML, pure and libyaml-based) both read otherwise than the settings reader does,
value for value and type for type.
"""

import datetime
import os
import pathlib
import sys
import tempfile

import fuzzrun
from support.yaml_reference import Refused, describe, matches, reference

EXPECTED = None  # filled on first use: the exception classes the loader may raise


def expected_errors():
    global EXPECTED
    if EXPECTED is None:
        import kelvane_mod_pro.conf as conf

        EXPECTED = (conf.SettingsError, UnicodeDecodeError)
    return EXPECTED


def shape(value, depth=0):
    """Walks a loaded map; its branches give the fuzzer a view of what the loader built."""
    if depth > 50:
        return "deep"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int" if value.bit_length() < 64 else "bigint"
    if isinstance(value, float):
        if value != value:
            return "nan"
        return "inf" if value in (float("inf"), float("-inf")) else "float"
    if isinstance(value, str):
        if not value:
            return "empty"
        return "ascii" if value.isascii() else "text"
    if isinstance(value, bytes):
        return "bytes"
    if isinstance(value, datetime.datetime):
        return "datetime" if value.tzinfo is None else "datetime+zone"
    if isinstance(value, datetime.date):
        return "date"
    if isinstance(value, set):
        return "set" if value else "empty set"
    if isinstance(value, tuple):
        return "(" + ",".join(shape(v, depth + 1) for v in value) + ")"
    if isinstance(value, list):
        return "[" + ",".join(sorted({shape(v, depth + 1)
                                      for v in value[:8] if v is not value})) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(sorted({shape(k, depth + 1) + ":" + shape(v, depth + 1)
                                      for k, v in list(value.items())[:8] if v is not value})) + "}"
    raise AssertionError(f"the loader made a {type(value).__name__}")


def reason(message):
    """The kind of a refusal, by the words of its message."""
    for word in ("nested too deeply", "too large", "unhashable", "not allowed", "merge",
                 "single document", "invalid !!", "needs a", "escape", "control character",
                 "end of stream", "expected", "alias", "anchor", "tab", "indent", "mapping",
                 "sequence", "key", "scalar", "directive"):
        if word in message:
            return word
    return "other"


def check(data, home):
    """Loads `data` as the settings file of `home` twice with an empty cache; raises
    AssertionError (or the unexpected exception) on a finding."""
    import kelvane_mod_pro.conf as conf

    folder = pathlib.Path(home) / ".zentor"
    folder.mkdir(exist_ok=True)
    (folder / "zentor.yml").write_bytes(data)
    os.environ["HOME"] = str(home)
    outcomes = []
    for _ in range(2):
        conf.conf = None
        try:
            value = conf.get_conf()
        except expected_errors() as exc:
            assert conf.conf is None, "a failed read left a settings map cached"
            message = str(exc)
            if isinstance(exc, conf.SettingsError):
                assert str(folder / "zentor.yml") in message, message
                assert isinstance(exc.line, int) and isinstance(exc.column, int), message
            outcomes.append((type(exc), reason(message)))
            continue
        if value is None:
            assert conf.conf is None
        else:
            assert conf.conf is value, "the map read is not the one cached"
            assert conf.get_conf() is value, "a second call read the file again"
        outcomes.append(shape(value))
    assert outcomes[0] == outcomes[1], f"two reads of the same file differ: {outcomes}"
    compare_with_safe_load(data, conf)


def compare_with_safe_load(data, conf):
    """The reader's answer is a safe loader's (either one where the two differ)."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return
    text = text.replace("\r\n", "\n").replace("\r", "\n")  # what text mode reads
    theirs = reference(text)
    conf.conf = None
    try:
        ours = conf.get_conf()
    except conf.SettingsError as exc:
        ours = Refused(exc)
    assert matches(ours, theirs), (
        f"not what the safe loader reads: {text[:200]!r}\n  ours: {describe(ours)}\n"
        + "".join(f"  safe loader: {describe(t)}\n" for t in theirs))


def main():
    import logbook

    logbook.NullHandler().push_application()  # the loader's warnings
    home = tempfile.mkdtemp(prefix="fuzz-conf-home-")
    fuzzrun.run(sys.argv, lambda data: check(data, home), name="conf",
                module=sys.modules[__name__], instrument=("check", "shape", "reason"))


if __name__ == "__main__":
    main()
