"""Strict decoding of a feed group: an urlencoded form whose fields are feed kinds holding JSON."""

import binascii
import collections
import itertools
import json
import re
import threading
from urllib.parse import unquote_to_bytes

from .layouts import WIDTHS

try:  # the faster JSON reader, where installed (the `fast` extra)
    import orjson
except ImportError:
    orjson = None

_BAD_ESCAPE = re.compile(rb"%(?![0-9A-Fa-f]{2})")
_FORM_AS_QP = bytes.maketrans(b"%+", b"= ")  # one pass: escapes as a2b_qp reads them, "+" as " "
_JSON_SPACE = re.compile(r"[ \t\n\r]*")
_CONSTANTS = {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}
_seen = threading.local()  # what the decoding in this thread met


def _constant(word):
    # Called by the decoder for the words NaN, Infinity and -Infinity only.
    _seen.constants += 1
    return _CONSTANTS[word]


_decoder = json.JSONDecoder(parse_constant=_constant)
_scan = _decoder.scan_once

# An integer of 19 digits or more may be past 64 bits, which orjson reads as a float (past 64
# bits unsigned) and SQLite too (past 64 bits signed). Digits not after a decimal point or an
# exponent's mark: with digits as "0", those marks as "." and all else as ",", a run of 19 "0"
# after ",".
_DIGITS = bytes(0x30 if 0x30 <= b <= 0x39 else 0x2E if b in b".eE" else 0x2C for b in range(256))
_LONG_DIGITS = b"," + b"0" * 19


def _has_long_integer(data):
    # (rfind: on text of few distinct bytes it skips much further than a forward search)
    return data.translate(_DIGITS).rfind(_LONG_DIGITS) >= 0


def _decoded(text, long_integers):
    """The JSON value of text, as Python's decoder (with _constant) reads it."""
    if orjson is not None and not long_integers:
        try:
            return orjson.loads(text)
        except orjson.JSONDecodeError:
            pass  # NaN, an infinity, a lone surrogate, or not JSON: Python's decoder decides
    return _decoder.decode(text)


#: A kind's list in a decoded group: `feeds` each a list of its values, `text` the JSON list as
#: sent (see feed_texts for each feed's own), `constants` how many values were written as NaN,
#: Infinity or -Infinity, `long_integers` whether the text may hold an integer past 64 bits.
KindList = collections.namedtuple("KindList", "kind feeds text constants long_integers")


class FormError(ValueError):
    """The body is not a well-formed feed group; the message is the reason sent back."""


def _unescape(raw, what):
    return _utf8(_unescaped_bytes(raw, what), what)


def _unescaped_bytes(raw, what):
    if b"%" in raw:
        return _percent_decoded(raw, what)
    if b"+" in raw:
        return raw.replace(b"+", b" ")
    return raw


def _utf8(raw, what):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise FormError(f"{what}: not UTF-8 ({exc.reason} at byte {exc.start})") from None


def _percent_decoded(raw, what):
    """The bytes of a form value: "+" as a blank, "%XX" escapes decoded."""
    # a2b_qp is the C-speed decoder of "=XX" escapes: with no "=" of the form's own, no line
    # end (a soft break there) and no "%" in the last two bytes, its result equals percent
    # decoding, and an "=" left in it marks an escape it did not take (or an escaped "=").
    if b"=" not in raw and b"\n" not in raw and b"\r" not in raw and b"%" not in raw[-2:]:
        decoded = binascii.a2b_qp(raw.translate(_FORM_AS_QP))
        if b"=" not in decoded:
            return decoded
    if _BAD_ESCAPE.search(raw):
        raise FormError(f"{what}: malformed percent escape")
    return unquote_to_bytes(raw.replace(b"+", b" "))


def _string_end(text, quote):
    """The index just past the JSON string that opens at `quote`, or -1 when it is not closed."""
    find = text.find
    at = quote + 1
    while True:
        close = find('"', at)
        if close < 0:
            return -1
        backslashes = 0
        while text[close - 1 - backslashes] == "\\":
            backslashes += 1
        if not backslashes % 2:
            return close + 1
        at = close + 1


def feed_spans(text):
    """[(start, end), ...] of each feed's text in a JSON list of lists of plain values.

    Brackets then only open a feed, close it, or sit in strings, so one pass over the text with
    str.find finds them all: every character is looked at a bounded number of times, whatever
    the text holds. Text that is not such a list gives spans that do not match its feeds (the
    caller compares their number)."""
    find = text.find
    spans = []
    at = find("[") + 1
    while True:
        start = find("[", at)
        if start < 0:
            return spans
        at = start + 1
        close = find("]", at)
        while close >= 0:
            quote = find('"', at, close)
            if quote < 0:
                break
            at = _string_end(text, quote)
            if at < 0:
                return spans
            if at > close:
                close = find("]", at)
        if close < 0:
            return spans
        spans.append((start, close + 1))
        at = close + 1


def _feeds(kind, text, long_integers):
    """(the feeds of a kind's JSON list, each a list of its values; how many values are the
    words NaN, Infinity, -Infinity)."""
    _seen.constants = 0
    try:
        feeds = _decoded(text, long_integers)
    except ValueError:
        feeds = _feeds_strictly(kind, text)[0]
    # The whole list decodes in C; anything but a non-empty list of lists of the kind's width
    # takes the strict path for its error.
    if not (type(feeds) is list and feeds and set(map(type, feeds)) == {list}
            and set(map(len, feeds)) == {WIDTHS[kind]}):
        feeds = _feeds_strictly(kind, text)[0]
    # Each list opens with one bracket and no object with a brace: with no more brackets than
    # lists in the text, no field holds a list.
    if text.count("[") != len(feeds) + 1 or "{" in text:
        _check_plain(kind, feeds)
    return feeds, _seen.constants


def feed_texts(kind, text, feeds):
    """Each feed's own JSON text, as sent, for feeds decoded from `text`."""
    spans = feed_spans(text)
    if len(spans) == len(feeds):
        return [text[start:end] for start, end in spans]
    return _feeds_strictly(kind, text)[1]


def _feeds_strictly(kind, text):
    """(feeds, their JSON texts), read one value at a time, telling exactly what is wrong."""
    width = WIDTHS[kind]
    skip = _JSON_SPACE.match
    i = skip(text).end()
    if text[i:i + 1] != "[":
        try:
            _decoder.decode(text)
        except ValueError as exc:
            raise FormError(f"{kind}: not JSON ({exc})") from None
        raise FormError(f"{kind}: not a JSON list of feeds")
    feeds, raws = [], []
    i = skip(text, i + 1).end()
    if text[i:i + 1] == "]":
        raise FormError(f"{kind}: empty list (a kind without feeds has no field)")
    while True:
        try:
            feed, end = _scan(text, i)
        except StopIteration:
            raise FormError(f"{kind}: not JSON (bad value at char {i})") from None
        except ValueError as exc:
            raise FormError(f"{kind}: not JSON ({exc})") from None
        if type(feed) is not list:
            raise FormError(f"{kind}: feed {len(feeds)} is not a JSON list")
        if len(feed) != width:
            raise FormError(f"{kind}: feed {len(feeds)} has {len(feed)} fields, expected {width}")
        feeds.append(feed)
        raws.append(text[i:end])
        i = skip(text, end).end()
        sep = text[i:i + 1]
        i = skip(text, i + 1).end()
        if sep == "]":
            break
        if sep != ",":
            raise FormError(f"{kind}: not JSON (expected ',' or ']' at char {i})")
    if i != len(text):
        raise FormError(f"{kind}: not JSON (extra data at char {i})")
    return feeds, raws


def decode_group(body):
    """Returns [KindList, ...] in the order of the form.

    Raises FormError for anything but a clean group; the caller stores nothing then.
    """
    if not body:
        return []
    if not body.isascii():
        raise FormError("form body holds bytes that are not ASCII")
    group = []
    seen = set()
    for pair in body.split(b"&"):
        name, eq, value = pair.partition(b"=")
        if not eq:
            raise FormError(f"form field without '=': {pair[:40]!r}")
        kind = _unescape(name, "field name")
        if kind not in WIDTHS:
            raise FormError(f"unknown field {kind[:40]!r}")
        if kind in seen:
            raise FormError(f"field {kind} given twice")
        seen.add(kind)
        data = _unescaped_bytes(value, kind)
        text = _utf8(data, kind)
        long_integers = _has_long_integer(data)
        try:
            feeds, constants = _feeds(kind, text, long_integers)
        except RecursionError:  # Python's decoder gives up on values nested a thousand deep
            raise FormError(f"{kind}: not JSON (values nested too deeply)") from None
        group.append(KindList(kind, feeds, text, constants, long_integers))
    return group


def _check_plain(kind, feeds):
    """Raises FormError when a field value is a list or an object rather than a plain value."""
    types = set(map(type, itertools.chain.from_iterable(feeds)))
    if list not in types and dict not in types:
        return
    for i, feed in enumerate(feeds):
        for j, value in enumerate(feed):
            if isinstance(value, (list, dict)):
                raise FormError(f"{kind}: feed {i} field {j} is not a plain value")
