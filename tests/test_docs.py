"""The contributor documents against the tree: every path they name exists."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
if not (ROOT / "CMakeLists.txt").exists():  # the suite run from a copy, against a wheel
    pytest.skip("not a source checkout", allow_module_level=True)

# A path as the documents write one, in backticks alone or as a word of a command there: folders
# and a file name (`native/core/`, `tests/test_docs.py`), or a file name of the top folder
# (`CMakeLists.txt`). Home paths (`~/...`), URLs and URL paths are not the tree's.
CODE = re.compile(r"`([^`]+)`")
PATH = re.compile(r"(?:[\w.-]+/)+[\w.-]*|[\w-]+\.(?:md|txt|toml|py|sh|in|yml)")


def named_paths(document):
    # A fence's backticks would pair with those of the spans after it.
    text = re.sub(r"(?m)^```.*$", "", (ROOT / document).read_text(encoding="utf-8"))
    return sorted({word for code in CODE.findall(text) for word in code.split()
                   if PATH.fullmatch(word)})


@pytest.mark.parametrize("document", ["docs/ARCHITECTURE.md", "CONTRIBUTING.md"])
def test_every_path_a_document_names_exists(document):
    paths = named_paths(document)
    assert paths, f"{document} names no path: the pattern no longer finds them"
    # build/ holds what the scripts make; everything else is in the checkout.
    missing = [p for p in paths if not p.startswith("build/") and not (ROOT / p).exists()]
    assert missing == [], f"{document} names paths that do not exist: {missing}"
