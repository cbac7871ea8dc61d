"""Settings file: finding ~/.zentor/zentor.yml, the module-level cache, YAML typing and errors."""

import errno
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import write_settings

import kelvane_mod_pro.conf as conf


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
    with pytest.raises(conf.SettingsError,
                       match=r"line 1, column 8: .*!!(int|float|bool|str|map|seq)"):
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


# ---- files that are not regular files ---------------------------------------------------------


def run_child(code, home):
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_fifo_or_device_at_the_path_is_refused_at_once(home, kind):
    folder = home / ".zentor"
    folder.mkdir()
    path = folder / "zentor.yml"
    if kind == "fifo":
        os.mkfifo(path)  # no writer: reading it would wait for ever
    else:
        path.symlink_to("/dev/zero")  # reading it would never end
    # In a child, so that a read that blocks fails the test instead of hanging it.
    child = run_child("""
        import kelvane_mod_pro.conf as conf
        try:
            conf.get_conf()
        except OSError as e:
            print(type(e).__name__, e.errno, e.filename, e.strerror, sep="|")
    """, home)
    assert child.returncode == 0, child.stderr
    name, errno_, filename, reason = child.stdout.strip().split("|")
    assert (name, int(errno_), filename) == ("OSError", errno.EINVAL, str(path))
    what = "a FIFO" if kind == "fifo" else "a character device"
    assert reason == "not a regular file (" + what + ")"


def test_text_file_conventions(home):
    folder = home / ".zentor"
    folder.mkdir()
    (folder / "zentor.yml").write_bytes(
        ("\ufeffbundle_path: 'C:\\data'\r\nmivora_username: \"用户\"\r\n"
         "note: 'a\r\n  b'\r\n").encode())
    assert conf.get_conf() == {"bundle_path": "C:\\data", "mivora_username": "用户", "note": "a b"}


YAMLISH = st.lists(st.sampled_from([
    "a", "b: ", ":", " ", "\n", "- ", "[", "]", "{", "}", ", ", "&x ", "*x", "<<: ", "!!str ",
    "!!map ", "!!int ", "!custom ", "'", '"', "? ", "# c", "|\n", ">\n", "\t", "  ", "---\n",
    "...\n", "%TAG ! tag:yaml.org,2002:\n", "\\u00e9", "010", "0x1F", ".inf", "~", "yes", "\r\n",
    "\ufeff", "中"]), max_size=40).map("".join)


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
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
