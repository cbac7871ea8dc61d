"""Fuzz target: the feed writer's checks, its JSON text and the form it posts.

    python fuzz/fuzz_feeds.py [libFuzzer options] [corpus folders]   (atheris)
    python fuzz/fuzz_feeds.py --hypothesis N                          (fallback)

Each input is read as a short program of writes (kinds, feeds and values of every sort: huge
ints, any float bit pattern, text with lone surrogates, NumPy scalars, subclasses, values the
writer must refuse). Every write must be refused with TypeError and no effect, or queued; a
flush to a local capture server must give back exactly what was queued, and the JSON of plain
feeds must equal json.dumps'.
"""

import json
import struct
import sys

import fuzzkit
import fuzzrun

KEYS = fuzzkit.KINDS + ("trade_feed", "", "portfolio_feeds ")


class Text(str):
    def __str__(self):
        raise ValueError("Text.__str__")


class Whole(int):
    def __repr__(self):
        return "Whole(...)"


class Real(float):
    def __repr__(self):
        return "Real(...)"


class Reader:
    """Takes values from the input bytes; past the end it gives zeros."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk + bytes(n - len(chunk))

    def byte(self):
        return self.take(1)[0]

    def more(self):
        return self.pos < len(self.data)

    def text(self):
        units = self.take(2 * (self.byte() % 24))
        return units.decode("utf-16-le", "surrogatepass")  # lone surrogates included


def numpy_value(r):
    import numpy as np

    kinds = (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
             np.float16, np.float32, np.float64, np.bool_, np.longlong, np.ulonglong)
    t = kinds[r.byte() % len(kinds)]
    if t is np.bool_:
        return np.bool_(r.byte() & 1)
    size = np.dtype(t).itemsize
    return np.frombuffer(r.take(size), dtype=t)[0]


def bad_value(r):
    import numpy as np

    choice = r.byte() % 8
    if choice == 0:
        return object()
    if choice == 1:
        return r.take(r.byte() % 5)
    if choice == 2:
        return [r.byte()]
    if choice == 3:
        return {r.text(): 1}
    if choice == 4:
        return np.datetime64(r.byte(), "D")
    if choice == 5:
        return np.timedelta64(r.byte(), "s")
    if choice == 6:
        return complex(r.byte(), 1)
    return 10 ** (4300 + r.byte())  # more digits than Python writes


def value(r):
    tag = r.byte() % 13
    if tag == 0:
        return None
    if tag == 1:
        return bool(r.byte() & 1)
    if tag == 2:
        return struct.unpack("<q", r.take(8))[0]
    if tag == 3:
        n = int.from_bytes(r.take(2), "little") % 1800  # up to ~4300 digits
        return int.from_bytes(r.take(n), "little", signed=True)
    if tag == 4:
        return struct.unpack("<d", r.take(8))[0]  # any bit pattern: NaNs, -0.0, subnormals
    if tag in (5, 6):
        return r.text()
    if tag == 7:
        return numpy_value(r)
    if tag == 8:
        return Text(r.text())
    if tag == 9:
        return Whole(struct.unpack("<q", r.take(8))[0])
    if tag == 10:
        return Real(struct.unpack("<d", r.take(8))[0])
    if tag == 11:
        return bad_value(r)
    return 10 ** 4299  # the longest int Python writes


def feed(r):
    values = [value(r) for _ in range(r.byte() % 14)]
    shape = r.byte() % 16
    if shape == 0:
        return tuple(values)
    if shape == 1:
        return "not a feed"
    return values


def arr(r):
    feeds = [feed(r) for _ in range(r.byte() % 5)]
    shape = r.byte() % 16
    if shape == 0:
        return tuple(feeds)
    if shape == 1:
        return {"a": feeds}
    if shape == 2:
        return None
    return feeds


def plain(v):
    return v is None or type(v) in (bool, int, float, str, Text, Whole, Real)


def check(data, capture):
    from kelvane_mod_pro._testhooks import json_text as _json_text
    from kelvane_mod_pro.feeder.feedpost import FeedWriter

    r = Reader(data)
    writer = FeedWriter(capture.url)
    writer.last_flush_time = 1e300 if r.byte() & 1 else writer.last_flush_time
    start = len(capture.requests)
    expected = {k: [] for k in fuzzkit.KINDS}
    ops = 0
    while r.more() and ops < 40:
        ops += 1
        key = KEYS[r.byte() % len(KEYS)]
        a = arr(r)
        before = (writer.cnt, writer.portfolio_feed_counter,
                  {k: list(v) for k, v in writer.feeds_queue.items()})
        if not fuzzkit.arr_ok(a):
            try:
                writer.write(key, a)
            except TypeError as exc:
                assert key in str(exc), str(exc)
            else:
                raise AssertionError(f"accepted {a!r:.300}")
            after = (writer.cnt, writer.portfolio_feed_counter,
                     {k: list(v) for k, v in writer.feeds_queue.items()})
            assert after == before, "a refused write changed the writer"
            continue
        writer.write(key, a)
        if key in expected:
            expected[key].extend(a)
        for f in a:
            if all(plain(v) for v in f):
                want = json.dumps(list(f), separators=(",", ":"), ensure_ascii=True, allow_nan=True)
                got = _json_text(list(f)).decode("ascii")
                assert got == want, f"JSON text {got!r:.300} is not json.dumps' {want!r:.300}"
    writer.flush()
    assert writer.cnt == 0 and not any(writer.feeds_queue.values())
    got = fuzzkit.decode_requests(capture.requests[start:])
    for kind in fuzzkit.KINDS:
        assert fuzzkit.same_feeds(expected[kind], got.get(kind, [])), f"{kind} came back changed"


def main():
    import logbook

    from support.capture_server import CaptureServer

    logbook.NullHandler().push_application()  # the writer's message for a key that is no kind
    capture = CaptureServer()
    trim = capture._server.requests

    def one(data):
        del trim[:]  # keep memory flat over a long run
        check(data, capture)

    try:
        fuzzrun.run(sys.argv, one, name="feeds", module=sys.modules[__name__],
                    instrument=("check", "value", "feed", "arr", "bad_value", "numpy_value"))
    finally:
        capture.stop()


if __name__ == "__main__":
    main()
