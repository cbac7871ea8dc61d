"""The settings table against what is made from it or must agree with it: the keys the mod's
readers take, `check`, the settings template, the README and examples/zentor.yml."""

import pathlib
import re

import yaml

from kelvane_mod_pro import _settings, _setup_cmds

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")

EXAMPLE_HEADER = """\
# Settings of the kelvane_mod_pro mod, read from ~/.zentor/zentor.yml.
# Copy this file there and fill in real values; paths may be absolute or relative to the folder
# from which the backtest is started. A commented-out key shows its default.
"""
EXAMPLE_VALUES = {"bundle_path": '"examples/bundle"', "sqlite_path": '"var/zentor/runs.sqlite3"',
                  "pid_path": '"var/zentor/pids"'}


def test_every_setting_is_typed_documented_and_its_default_is_valid_yaml():
    assert len(_settings.BY_NAME) == len(_settings.SETTINGS)
    for s in _settings.SETTINGS:
        assert s.doc and "\n" not in s.doc and s.read_by in {"KelvaneProMod", "ProEnv",
                                                             "FeedWriter"}
        if s.required:
            assert s.type in _settings.PYTHON_TYPES  # check types the value itself
        else:
            assert yaml.safe_load(s.default) is not None


def test_check_knows_the_keys_of_the_table():
    assert list(_setup_cmds.SETTINGS_KEYS) == list(_settings.REQUIRED)
    assert set(_setup_cmds.DELIVERY_SETTINGS_KEYS) == set(_settings.OPTIONAL)
    assert _setup_cmds.PATH_KEYS == ("bundle_path", "sqlite_path", "pid_path")


def test_the_template_loads_to_every_required_key_and_shows_each_default():
    text = _setup_cmds.settings_template("/r/runs.sqlite3", "/r/pids", "/r/bundle")
    loaded = yaml.safe_load(text)
    assert list(loaded) == list(_settings.REQUIRED)
    assert (loaded["sqlite_path"], loaded["pid_path"], loaded["bundle_path"]) == (
        "/r/runs.sqlite3", "/r/pids", "/r/bundle")
    for s in _settings.SETTINGS:
        if not s.required:
            assert f"\n# {s.name}: {s.default}\n" in text
    # Uncommenting the defaults gives the settings the writer starts with.
    defaults = yaml.safe_load(re.sub(r"(?m)^# (feed_\w+: )", r"\1", text))
    from kelvane_mod_pro.feeder.feedpost import FeedWriter

    writer = FeedWriter("http://127.0.0.1:9/unused")
    writer._configure_delivery(defaults)
    assert (writer.feed_delivery, writer.feed_queue_bytes, writer.feed_drain_seconds) == (
        defaults["feed_delivery"], defaults["feed_queue_bytes"], defaults["feed_drain_seconds"])


def test_examples_zentor_yml_is_the_template_with_the_examples_paths():
    expected = _settings.template(EXAMPLE_VALUES, EXAMPLE_HEADER)
    assert (ROOT / "examples" / "zentor.yml").read_text(encoding="utf-8") == expected, (
        "examples/zentor.yml is made from the settings table: write it again from "
        "tests/test_settings_table.py's EXAMPLE_HEADER and EXAMPLE_VALUES")


def test_the_readmes_settings_table_is_the_tables():
    assert _settings.markdown_table() in README, (
        "the README's settings table is made from the settings table: "
        "python -m kelvane_mod_pro._settings prints it")


def test_the_readmes_settings_example_names_known_keys_and_every_required_one():
    block = re.search(r"The settings file, `~/.zentor/zentor.yml`:\n\n```yaml\n(.*?)```", README,
                      re.S)
    keys = list(yaml.safe_load(block.group(1)))
    assert set(_settings.REQUIRED) <= set(keys) <= set(_settings.BY_NAME)
