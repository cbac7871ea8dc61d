"""The JSON writer behind the feed writer, compared with json.dumps."""

import json
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

_json_text = pytest.importorskip("kelvane_mod_pro._testhooks").json_text

COMPACT = dict(separators=(",", ":"))

# Every code point, lone surrogates included.
any_text = st.text(st.characters(codec=None, exclude_categories=()), max_size=40)
scalars = (st.none() | st.booleans() | st.integers() | st.integers(-2**70, 2**70)
           | st.floats(allow_nan=True, allow_infinity=True) | any_text)
values = st.recursive(
    scalars,
    lambda inner: (st.lists(inner, max_size=6) | st.tuples(inner, inner)
                   | st.dictionaries(any_text, inner, max_size=6)),
    max_leaves=40)


@settings(max_examples=400, deadline=None)
@given(values)
def test_same_text_as_json_dumps(value):
    assert _json_text(value).decode("ascii") == json.dumps(value, **COMPACT)
    assert _json_text(value, True).decode("ascii") == json.dumps(value)


@settings(max_examples=3000, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False)
       | st.floats(width=32, allow_nan=False, allow_infinity=False)
       | st.floats(-1e-3, 1e-3))
def test_float_text_is_repr(x):
    assert _json_text(x) == repr(x).encode()


@pytest.mark.parametrize("x, text", [
    (1.0, "1.0"), (-0.0, "-0.0"), (1e16, "1e+16"), (1e15, "1000000000000000.0"),
    (5e-324, "5e-324"), (1.5e-07, "1.5e-07"), (0.0001, "0.0001"), (1e-05, "1e-05"),
    (123456789.125, "123456789.125"), (1.7976931348623157e308, "1.7976931348623157e+308"),
    (float("nan"), "NaN"), (float("inf"), "Infinity"), (float("-inf"), "-Infinity"),
])
def test_float_edges(x, text):
    assert _json_text(x).decode() == text


@pytest.mark.parametrize("value, text", [
    ("\"\\/\b\f\n\r\t", r'"\"\\/\b\f\n\r\t"'),
    ("\x00\x1f\x7f\x80", r'"\u0000\u001f\u007f\u0080"'),
    ("é€\uffff", r'"\u00e9\u20ac\uffff"'),
    ("\U0001f600\U0010ffff", r'"\ud83d\ude00\udbff\udfff"'),
    ("\ud800x\udfff", r'"\ud800x\udfff"'),
    (10**100, "1" + "0" * 100), (-(2**64), "-18446744073709551616"),
    (np.int8(-7), "-7"), (np.uint64(2**64 - 1), "18446744073709551615"),
    (np.float64(0.1), "0.1"), (np.float32(0.1), repr(float(np.float32(0.1)))),
    (np.float16(-2.5), "-2.5"), (np.bool_(True), "true"), (np.bool_(False), "false"),
    ({"a": [1, (2.5, None)], "": {}}, '{"a":[1,[2.5,null]],"":{}}'),
])
def test_exact_texts(value, text):
    assert _json_text(value).decode() == text


@pytest.mark.parametrize("value, words", [
    ({1, 2}, ["set", "{1, 2}"]), (b"x", ["bytes", "b'x'"]), (object(), ["object"]),
    (np.datetime64("2024-01-02"), ["datetime64", "2024-01-02"]),
    (np.timedelta64(3, "s"), ["timedelta64"]), (np.array([1, 2]), ["ndarray"]),
    ({1: "a"}, ["keys must be str", "int"]), ([1, [2, 3j]], ["complex"]),
])
def test_refused_values(value, words):
    with pytest.raises(TypeError) as info:
        _json_text(value)
    assert all(w in str(info.value) for w in words)


def test_nesting_and_cycles_are_errors_not_crashes():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        _json_text(deep)
    ok = []
    for _ in range(500):
        ok = [ok]
    assert _json_text(ok) == json.dumps(ok, **COMPACT).encode()
    loop = {}
    loop["self"] = [loop]
    with pytest.raises(RecursionError):
        _json_text(loop)


def test_int_digit_limit_is_pythons():
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(1000)
        assert _json_text(10**999) == str(10**999).encode()
        with pytest.raises(ValueError):
            _json_text(10**1000)
    finally:
        sys.set_int_max_str_digits(limit)


@pytest.mark.parametrize("text", ["a" * 70_000 + "\n", "é" * 70_000 + "\x01", "€" * 70_000,
                                  "\U0001f600" * 70_000 + "\udc00"])
def test_long_texts_of_every_width(text):
    assert _json_text([text, text]) == json.dumps([text, text], **COMPACT).encode()
