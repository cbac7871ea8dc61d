"""Strict decoding of a feed group: an urlencoded form whose fields are feed kinds holding JSON."""

import binascii
import json
import re
from urllib.parse import unquote_to_bytes

from .layouts import WIDTHS

_BAD_ESCAPE = re.compile(rb"%(?![0-9A-Fa-f]{2})")
_decode_json = json.JSONDecoder().decode


class FormError(ValueError):
    """The body is not a well-formed feed group; the message is the reason sent back."""


def _unescape(raw, what):
    if b"+" in raw:
        raw = raw.replace(b"+", b" ")
    if b"%" in raw:
        if _BAD_ESCAPE.search(raw):
            raise FormError(f"{what}: malformed percent escape")
        if b"=" in raw:
            raw = unquote_to_bytes(raw)
        else:
            # a2b_qp is the C-speed decoder of "=XX" escapes; with every "%" followed by two
            # hex digits and no "=" of its own the result equals percent-decoding.
            raw = binascii.a2b_qp(raw.replace(b"%", b"="))
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise FormError(f"{what}: not UTF-8 ({exc.reason} at byte {exc.start})") from None


def decode_group(body):
    """Returns [(kind, feeds), ...] in the order of the form, each feed a list of values.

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
        text = _unescape(value, kind)
        try:
            feeds = _decode_json(text)
        except ValueError as exc:
            raise FormError(f"{kind}: not JSON ({exc})") from None
        if type(feeds) is not list:
            raise FormError(f"{kind}: not a JSON list of feeds")
        if not feeds:
            raise FormError(f"{kind}: empty list (a kind without feeds has no field)")
        width = WIDTHS[kind]
        for i, feed in enumerate(feeds):
            if type(feed) is not list:
                raise FormError(f"{kind}: feed {i} is not a JSON list")
            if len(feed) != width:
                raise FormError(f"{kind}: feed {i} has {len(feed)} fields, expected {width}")
        group.append((kind, feeds))
    return group


def check_scalars(kind, feeds):
    """Raises FormError when a field value is a list or an object rather than a plain value."""
    for i, feed in enumerate(feeds):
        for j, value in enumerate(feed):
            if isinstance(value, (list, dict)):
                raise FormError(f"{kind}: feed {i} field {j} is not a plain value")
