"""The float text and string escaping that the feed writer's JSON is made of, held against the
texts Python itself writes."""

import json
import math
import struct

import pytest
from hypothesis import given, settings, strategies as st

hooks = pytest.importorskip("kelvane_mod_pro._testhooks")
_escape_json, _float_text, _json_text = hooks.escape_json, hooks.float_text, hooks.json_text


@given(st.floats(allow_nan=True, allow_infinity=True))
@settings(max_examples=2000)
def test_float_text_is_what_json_dumps_writes(x):
    assert _float_text(x) == json.dumps(x)
    if math.isfinite(x):
        assert _float_text(x) == repr(x)
        assert float(_float_text(x)) == x


@given(st.integers(min_value=0, max_value=2**64 - 1))
@settings(max_examples=2000)
def test_float_text_of_any_bit_pattern(bits):
    # Subnormals, NaN payloads and the like that a strategy of "nice" floats rarely produces.
    x = struct.unpack("<d", struct.pack("<Q", bits))[0]
    assert _float_text(x) == json.dumps(x)


@pytest.mark.parametrize("x, text", [
    (0.0, "0.0"), (-0.0, "-0.0"), (1.0, "1.0"), (1e16, "1e+16"),
    (9999999999999998.0, "9999999999999998.0"), (0.0001, "0.0001"), (0.00001, "1e-05"),
    (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e+308"),
    (-2.2250738585072014e-308, "-2.2250738585072014e-308"), (0.1, "0.1"),
    (123456.789, "123456.789"),
])
def test_float_text_always_shows_a_float(x, text):
    assert _float_text(x) == text
    assert "." in text or "e" in text or text in ("NaN", "Infinity", "-Infinity")


@given(st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x10FFFF)))
@settings(max_examples=2000)
def test_escape_is_what_json_dumps_writes(s):
    # The alphabet includes lone surrogates: escaped as themselves, as json.dumps does.
    assert _escape_json(s) == json.dumps(s)


@pytest.mark.parametrize("s", [
    "", "plain", '"\\/', "\x00\x1f\x7f", "\b\f\n\r\t", "\ud800", "\udfff", "\ud800\udc00", "é中",
    "\U0001f600", "\uffff\U00010000\U0010ffff",
])
def test_escape_edges_and_the_writer_agree(s):
    assert _escape_json(s) == json.dumps(s)
    # The writer's own path (strings of each width) gives the same text.
    assert _json_text(s).decode("ascii") == json.dumps(s)
