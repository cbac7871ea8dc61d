"""The settings table against what is made from it or must agree with it: the keys the mod's
readers take, `check`, the settings template, the README and examples/zentor.yml."""

import pathlib
import re

import pytest
import yaml

from kelvane_mod_pro import _settings, _setup_cmds

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The README and the scripts are the checkout's: not there when the suite runs from a copy,
# against a wheel.
checkout_only = pytest.mark.skipif(not (ROOT / "CMakeLists.txt").exists(),
                                   reason="not a source checkout")


def readme():
    return (ROOT / "README.md").read_text(encoding="utf-8")


def test_every_setting_is_typed_documented_and_its_default_is_valid_yaml():
    assert len(_settings.BY_NAME) == len(_settings.SETTINGS)
    for s in _settings.SETTINGS:
        assert s.doc and "\n" not in s.doc and s.read_by in {"KelvaneProMod", "ProEnv",
                                                             "FeedWriter"}
        if s.required:
            assert s.type in _settings.PYTHON_TYPES  # check types the value itself
        else:
            assert yaml.safe_load(s.default) is not None


def template_settings(tmp_path):
    return yaml.safe_load(_setup_cmds.settings_template(
        str(tmp_path / "runs.sqlite3"), str(tmp_path / "pids"), str(tmp_path / "bundle")))


@pytest.mark.parametrize("key", _settings.REQUIRED)
def test_check_names_each_required_key_of_the_table_that_is_missing(key, tmp_path):
    settings = template_settings(tmp_path)
    del settings[key]
    report = _setup_cmds.Report()
    _setup_cmds.check_keys(settings, report)
    assert report.problems == [f"missing key {key!r}"] and report.notes == []


def test_check_takes_every_key_of_the_table_as_known_and_defaults_as_valid(tmp_path):
    settings = template_settings(tmp_path)
    settings.update({s.name: yaml.safe_load(s.default) for s in _settings.SETTINGS
                     if not s.required})
    settings["feed_delivry"] = "background"
    report = _setup_cmds.Report()
    _setup_cmds.check_keys(settings, report)
    assert report.problems == []
    assert report.notes == ["unknown key 'feed_delivry' is ignored "
                            "(the closest known key is 'feed_delivery')"]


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


@checkout_only
def test_examples_zentor_yml_and_the_readmes_table_are_made_from_the_table(monkeypatch):
    monkeypatch.syspath_prepend(str(ROOT / "scripts"))
    import settings_docs  # what writes the two files from the table

    assert settings_docs.main(["--check"]) == 0, (
        "scripts/settings_docs.py writes them again from the settings table")
    assert _settings.markdown_table() in readme()


@checkout_only
def test_the_readmes_settings_example_names_known_keys_and_every_required_one():
    block = re.search(r"The settings file, `~/.zentor/zentor.yml`:\n\n```yaml\n(.*?)```", readme(),
                      re.S)
    keys = list(yaml.safe_load(block.group(1)))
    assert set(_settings.REQUIRED) <= set(keys) <= set(_settings.BY_NAME)
