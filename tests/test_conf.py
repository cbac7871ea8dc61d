"""Settings file: finding ~/.zentor/zentor.yml, the module-level cache, YAML typing and errors."""

import math
import os

import logbook
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import write_settings

import kelvane_mod_pro.conf as conf
from kelvane.utils.logger import user_system_log


@pytest.fixture
def system_log():
    """Records what lands on the host's system logger."""
    handler = logbook.TestHandler()
    user_system_log.handlers.append(handler)
    try:
        yield handler
    finally:
        user_system_log.handlers.remove(handler)


def settings_path(home):
    return str(home) + "/.zentor/zentor.yml"


def load(home, text):
    write_settings(home, text)
    return conf.get_conf()


# ---- cache -------------------------------------------------------------------------------------


def test_parsed_map_is_kept_even_when_the_file_changes_or_goes(home, system_log):
    path = write_settings(home, "mivora_username: alice\nmivora_port: 16011\n")
    first = conf.get_conf()
    assert first == {"mivora_username": "alice", "mivora_port": 16011}
    assert conf.conf is first

    path.write_text("mivora_username: bob\n", encoding="utf-8")
    assert conf.get_conf() is first
    path.unlink()
    assert conf.get_conf() is first
    assert not system_log.records


def test_emptying_the_module_attribute_makes_the_next_call_read_again(home):
    path = write_settings(home, "a: 1\n")
    assert conf.get_conf() == {"a": 1}
    path.write_text("a: 2\n", encoding="utf-8")
    conf.conf = None
    assert conf.get_conf() == {"a": 2}


def test_a_value_put_in_the_cache_from_python_is_returned(home):
    kept = {"sqlite_path": "/x"}
    conf.conf = kept
    assert conf.get_conf() is kept


def test_missing_file_warns_and_is_looked_for_again(home, system_log):
    assert conf.get_conf() is None
    assert conf.get_conf() is None
    expected = settings_path(home) + " not exist"
    assert [(r.level_name, r.message) for r in system_log.records] == [("WARNING", expected)] * 2
    assert conf.conf is None

    write_settings(home, "bundle_path: /data/bundle\n")
    assert conf.get_conf() == {"bundle_path": "/data/bundle"}


@pytest.mark.parametrize("text", ["", "# only a comment\n", "---\n", "~\n", "null\n"])
def test_document_that_is_null_leaves_the_cache_empty(home, system_log, text):
    path = write_settings(home, text)
    assert conf.get_conf() is None
    assert conf.conf is None
    assert not system_log.records
    # Read again on the next call.
    path.write_text("a: 1\n", encoding="utf-8")
    assert conf.get_conf() == {"a": 1}


@pytest.mark.parametrize("text, value", [("{}\n", {}), ("[1, 2]\n", [1, 2]), ("hello\n", "hello")])
def test_any_document_other_than_null_is_cached(home, text, value):
    path = write_settings(home, text)
    assert conf.get_conf() == value
    path.write_text("a: 1\n", encoding="utf-8")
    assert conf.get_conf() == value
    assert conf.conf == value


def test_unknown_platform_family_warns_and_touches_nothing(home, system_log, monkeypatch):
    write_settings(home, "a: 1\n")
    monkeypatch.setattr(os, "name", "java")
    assert conf.get_conf() is None
    assert [(r.level_name, r.message) for r in system_log.records] == [
        ("WARNING", "Can not define a valida zentor.yml path")]
    assert conf.conf is None


@pytest.mark.parametrize("family", ["nt", "posix"])
def test_path_is_the_expanded_home_with_the_suffix_appended_as_is(home, system_log, monkeypatch,
                                                                  family):
    seen = []

    def expanduser(path):
        seen.append(path)
        return "C:\\Users\\ana" if family == "nt" else str(home)

    monkeypatch.setattr(os, "name", family)
    monkeypatch.setattr(os.path, "expanduser", expanduser)
    assert conf.get_conf() is None
    assert seen == ["~"]
    expected = ("C:\\Users\\ana" if family == "nt" else str(home)) + "/.zentor/zentor.yml"
    assert system_log.records[0].message == expected + " not exist"


def test_home_follows_the_environment_at_each_call(home, tmp_path, monkeypatch):
    write_settings(home, "who: first\n")
    other = tmp_path / "other"
    other.mkdir()
    write_settings(other, "who: second\n")
    monkeypatch.setenv("HOME", str(other))
    assert conf.get_conf() == {"who": "second"}


# ---- failures ----------------------------------------------------------------------------------


@pytest.mark.parametrize("text, line, column", [
    ("a: 1\nb: [1, 2\n", 3, 1),
    ("a: 1\nb: c: d\n", 2, 5),
    ("a: 1\nb: *nowhere\n", 2, 4),
    ("a: 1\n---\nb: 2\n", 2, 1),
])
def test_invalid_yaml_names_file_line_and_column_and_can_be_mended(home, system_log, text, line,
                                                                   column):
    path = write_settings(home, text)
    with pytest.raises(conf.SettingsError) as caught:
        conf.get_conf()
    error = caught.value
    assert isinstance(error, ValueError)
    assert str(error).startswith(f"{path}, line {line}, column {column}: ")
    assert (error.filename, error.line, error.column) == (str(path), line, column)
    assert conf.conf is None
    assert not system_log.records

    path.write_text("a: 1\nb: 2\n", encoding="utf-8")
    assert conf.get_conf() == {"a": 1, "b": 2}


@pytest.mark.parametrize("value, tag", [
    ("!!python/object/apply:os.system ['touch /tmp/owned']", "!!python/object/apply:os.system"),
    ("!!python/name:os.system", "!!python/name:os.system"),
    ("!custom 1", "!custom"),
    ("!!binary aGVsbG8=", "!!binary"),
    ("!!timestamp 2020-01-01", "!!timestamp"),
    ("!!set {a: null}", "!!set"),
    ("!<tag:example.com,2024:thing> x", "tag:example.com,2024:thing"),
])
def test_tags_other_than_the_standard_types_are_refused(home, value, tag):
    path = write_settings(home, "ok: 1\nvalue: " + value + "\n")
    with pytest.raises(conf.SettingsError) as caught:
        conf.get_conf()
    message = str(caught.value)
    assert message.startswith(f"{path}, line 2, column 8: ")
    assert tag in message
    assert conf.conf is None


@pytest.mark.parametrize("value", ["!!int abc", "!!float x1", "!!bool maybe", "!!int 1.5",
                                   "!!str [1]", "!!map [1]", "!!seq {a: 1}"])
def test_value_that_does_not_fit_its_tag_is_an_error(home, value):
    write_settings(home, "value: " + value + "\n")
    with pytest.raises(conf.SettingsError, match=r"line 1, column 8: .*!!(int|float|bool|str|map|seq)"):
        conf.get_conf()


def test_a_list_or_map_as_key_is_refused(home):
    write_settings(home, "? [1, 2]\n: x\n")
    with pytest.raises(conf.SettingsError, match="line 1, column 3: .*unhashable"):
        conf.get_conf()


def test_file_that_is_not_utf8_raises_unicode_decode_error(home):
    folder = home / ".zentor"
    folder.mkdir()
    (folder / "zentor.yml").write_bytes(b"mivora_username: caf\xe9\n")
    with pytest.raises(UnicodeDecodeError) as caught:
        conf.get_conf()
    assert (caught.value.encoding, caught.value.start, caught.value.end) == ("utf-8", 20, 21)
    assert conf.conf is None


def test_folder_at_the_path_raises_is_a_directory_error(home):
    folder = home / ".zentor" / "zentor.yml"
    folder.mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as caught:
        conf.get_conf()
    assert caught.value.filename == str(folder)
    assert conf.conf is None


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_raises_permission_error(home):
    path = write_settings(home, "a: 1\n")
    path.chmod(0)
    with pytest.raises(PermissionError):
        conf.get_conf()


def test_deep_nesting_fails_cleanly(home):
    write_settings(home, "a: " + "[" * 100000 + "]" * 100000 + "\n")
    with pytest.raises(conf.SettingsError, match="line 1, column .*nested too deeply"):
        conf.get_conf()


def test_long_alias_chains_load(home):
    # Each line nests the previous value one level deeper.
    lines = ["l0: &a0 [0]"] + [f"l{i}: &a{i} [*a{i - 1}]" for i in range(1, 5000)]
    settings = load(home, "\n".join(lines) + "\n")
    assert settings["l4999"][0] is settings["l4998"]


# ---- typing ------------------------------------------------------------------------------------

TYPED = [
    # integers
    ("42", 42), ("-5", -5), ("+7", 7), ("0", 0), ("010", 8), ("-010", -8), ("0x1F", 31),
    ("0b101", 5), ("1_000_000", 1000000), ("0x_ff", 255),
    ("123456789012345678901234567890", 123456789012345678901234567890),
    # floats
    ("1.5", 1.5), ("-2.25", -2.25), ("1.", 1.0), (".5", 0.5), ("1e3", 1000.0),
    ("6.02e+23", 6.02e23), ("1.5E-3", 0.0015), ("1_0.2_5", 10.25), ("1e999", math.inf),
    (".inf", math.inf), ("-.inf", -math.inf), ("+.INF", math.inf), (".Inf", math.inf),
    # booleans
    ("yes", True), ("No", False), ("ON", True), ("off", False), ("true", True), ("False", False),
    ("TRUE", True), ("Yes", True), ("NO", False), ("On", True),
    # nulls
    ("~", None), ("null", None), ("Null", None), ("NULL", None), ("", None),
    # strings: quoted forms, and plain ones that match no other type
    ("'010'", "010"), ('"yes"', "yes"), ("'~'", "~"), ('"1.5"', "1.5"), ("''", ""),
    ("09", "09"), ("0o10", "0o10"), ("y", "y"), ("n", "n"), ("nULL", "nULL"), ("yEs", "yEs"),
    ("1:30", "1:30"), ("2020-01-01", "2020-01-01"), ("0b", "0b"), ("1e", "1e"), ("e3", "e3"),
    ("localhost", "localhost"), ("中文", "中文"), ("'it''s'", "it's"), ('"tab\\there"', "tab\there"),
    # explicit standard tags
    ("!!str 123", "123"), ("!!str yes", "yes"), ("!!str", ""), ("!!int '0x10'", 16),
    ("!!int 010", 8), ("!!float 3", 3.0), ("!!float '1_5.0'", 15.0), ("!!float .NaN", "nan"),
    ("!!bool yEs", True), ("!!bool OFF", False), ("!!null anything", None),
    ("!!map {a: 1}", {"a": 1}), ("!!seq [1, x]", [1, "x"]), ("! 12", "12"),
]


@pytest.mark.parametrize("text, expected", TYPED)
def test_scalar_typing(home, text, expected):
    value = load(home, "value: " + text + "\n")["value"]
    if expected == "nan":
        assert isinstance(value, float) and math.isnan(value)
    else:
        assert value == expected
        assert type(value) is type(expected)


@pytest.mark.parametrize("text", [".nan", ".NaN", ".NAN"])
def test_nan(home, text):
    value = load(home, "value: " + text + "\n")["value"]
    assert isinstance(value, float) and math.isnan(value)


def test_keys_are_typed_too(home):
    settings = load(home, "1: one\n~: none\n'2': two\n1.5: x\n")
    assert settings == {1: "one", None: "none", "2": "two", 1.5: "x"}
    assert [type(key) for key in settings] == [int, type(None), str, float]


def test_a_boolean_key_is_a_bool(home):
    (key,) = load(home, "true: yes\n")
    assert key is True


def test_anchors_aliases_and_merge_keys(home):
    settings = load(home, (
        "base: &base {mivora_host: h1, mivora_port: 1}\n"
        "extra: &extra {mivora_port: 2, pid_path: /p}\n"
        "one: {<<: *base, mivora_port: 9}\n"
        "many: {<<: [*base, *extra], sqlite_path: /s}\n"
        "same: [*base, *base]\n"
        "loop: &loop [1, *loop]\n"
    ))
    assert settings["one"] == {"mivora_host": "h1", "mivora_port": 9}
    # Earlier maps in a merge list win over later ones; the map's own keys win over all.
    assert settings["many"] == {"mivora_port": 1, "pid_path": "/p", "mivora_host": "h1",
                                "sqlite_path": "/s"}
    assert settings["same"][0] is settings["same"][1] is settings["base"]
    assert settings["loop"][1] is settings["loop"]


def test_text_file_conventions(home):
    folder = home / ".zentor"
    folder.mkdir()
    (folder / "zentor.yml").write_bytes(
        "\ufeffbundle_path: 'C:\\data'\r\nmivora_username: \"用户\"\r\nnote: 'a\r\n  b'\r\n".encode())
    assert conf.get_conf() == {"bundle_path": "C:\\data", "mivora_username": "用户", "note": "a b"}


YAMLISH = st.lists(st.sampled_from([
    "a", "b: ", ":", " ", "\n", "- ", "[", "]", "{", "}", ", ", "&x ", "*x", "<<: ", "!!str ",
    "!!map ", "!!int ", "!custom ", "'", '"', "? ", "# c", "|\n", ">\n", "\t", "  ", "---\n",
    "...\n", "%TAG ! tag:yaml.org,2002:\n", "\\u00e9", "010", "0x1F", ".inf", "~", "yes", "\r\n",
    "\ufeff", "中"]), max_size=40).map("".join)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.one_of(YAMLISH, st.text(max_size=80)))
def test_any_text_loads_or_fails_with_a_settings_error(home, text):
    write_settings(home, text)
    conf.conf = None
    try:
        value = conf.get_conf()
    except conf.SettingsError as error:
        assert error.line >= 1 and error.column >= 1
    else:
        assert conf.conf is (None if value is None else value)
