"""The service's read-only pages, their JSON API and their static files, on the ingest port.

    /                     the runs received, newest first: sorted by any column, searched,
                          filtered by status, with the parameters that differ among them;
                          chosen runs are compared
    /runs/<backtest_id>   one run (its id as JSON text, see api.py): status, equity against
                          benchmark, drawdown, risk metrics, the tear sheet (monthly and yearly
                          returns, rolling metrics, worst drawdowns), the strategy's plotted
                          series, last day's positions and accounts, trades and log lines;
                          charts grow as feeds arrive
    /compare?runs=A,B     up to 16 runs: equity rebased to 1 and drawdowns overlaid, metrics
                          side by side, configuration differences
    /api/...              the JSON the pages read (see api.py), their only data source
    /static/...           the pages' scripts and styles, and the chart library, served from the
                          installed `plotly` package so that the pages need no network

Only GET and HEAD are served here; nothing here writes to the store. The pages are static
files: every value they show comes from the API and is put into the page as text, never as
markup, and a content security policy allows scripts from the service only.
"""

import http
import importlib.util
import json
import pathlib
import sys
import threading
import traceback
import urllib.parse

from .api import LIVE_SECONDS, Api, CsvText, JsonText, RunRecords
from .catalog import Catalog

_STATIC = pathlib.Path(__file__).resolve().parent / "static"
_PAGES = {"index": "index.html", "run": "run.html", "compare": "compare.html"}
_ASSETS = {"app.css": "text/css; charset=utf-8", "runs.js": "text/javascript; charset=utf-8",
           "run.js": "text/javascript; charset=utf-8",
           "common.js": "text/javascript; charset=utf-8",
           "compare.js": "text/javascript; charset=utf-8"}
_CHART_LIBRARY = "plotly.min.js"
_MAX_DISCARDED_BODY = 1 << 20
_REASONS = {code.value: code.phrase for code in http.HTTPStatus}

_PAGE_HEADERS = (
    "Content-Security-Policy: default-src 'none'; script-src 'self'; connect-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
    "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer", "Cache-Control: no-cache")
_API_HEADERS = ("X-Content-Type-Options: nosniff", "Cache-Control: no-store")
_STATIC_HEADERS = ("X-Content-Type-Options: nosniff", "Cache-Control: max-age=3600")


def chart_library_path():
    """The chart library's bundle that the installed `plotly` package ships, or None."""
    try:
        found = importlib.util.find_spec("plotly")
    except (ImportError, ValueError):
        return None
    if found is None or not found.submodule_search_locations:
        return None
    for folder in found.submodule_search_locations:
        path = pathlib.Path(folder) / "package_data" / _CHART_LIBRARY
        if path.is_file():
            return path
    return None


class Response:
    __slots__ = ("status", "content_type", "body", "headers")

    def __init__(self, status, content_type, body, headers=()):
        self.status, self.content_type, self.body, self.headers = (
            status, content_type, body, headers)


def _text(status, message, headers=()):
    return Response(status, "text/plain; charset=utf-8", (message + "\n").encode("utf-8"),
                    headers + ("X-Content-Type-Options: nosniff",))


def _target_path(target):
    """The path of a request target (origin or absolute form), and its parsed query."""
    if target.startswith(("http://", "https://")):
        target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
    path, _, query = target.partition("?")
    return path, urllib.parse.parse_qs(query, keep_blank_values=True)


def claims(target, ingest_path):
    """True for the request targets of the pages' resources; all others (the ingest path's
    included) are the ingest handler's to answer."""
    path = _target_path(target)[0]
    if path == ingest_path:
        return False
    parts = path.split("/")[1:]
    return (path in ("/", "/compare")
            or (len(parts) == 2 and parts[0] in ("runs", "static") and parts[1] != "")
            or parts[:2] in (["api", "runs"], ["api", "compare"]))


class Web:
    """Routes GET and HEAD requests of the pages; `serve` answers one on a request handler."""

    def __init__(self, db_path, run_db=None, live_seconds=LIVE_SECONDS):
        self.catalog = Catalog(db_path)
        records = RunRecords(run_db) if run_db is not None else None
        self.api = Api(self.catalog, records, live_seconds)
        self._files = {}
        self._lock = threading.Lock()

    def close(self):
        self.catalog.close()

    # HTTP

    def serve(self, handler, length):
        """Answers the request on `handler` (the service's request handler, its head read)."""
        if length > _MAX_DISCARDED_BODY:
            self._write(handler, _text(413, "request body too large"), close=True)
            return
        if length and len(handler.rfile.read(length)) != length:
            handler.close_connection = True
            return
        if handler.command not in ("GET", "HEAD"):
            response = _text(405, f"method {handler.command[:20]} not allowed (GET, HEAD)",
                             ("Allow: GET, HEAD",))
        else:
            try:
                response = self.route(handler.path)
            except Exception:  # reported, answered, and the service goes on
                traceback.print_exc(file=sys.stderr)
                sys.stderr.flush()
                response = _text(500, "could not answer this request (see the service's log)")
        self._write(handler, response, head_only=handler.command == "HEAD")

    @staticmethod
    def _write(handler, response, head_only=False, close=False):
        close = close or handler.close_connection or handler.server.stopping
        handler.close_connection = close
        lines = [f"HTTP/1.1 {response.status} {_REASONS.get(response.status, '')}",
                 f"Content-Type: {response.content_type}",
                 f"Content-Length: {len(response.body)}", *response.headers]
        if close:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        # Head and body leave in one write (no wait for a delayed acknowledgement).
        handler.wfile.write(head if head_only else head + response.body)

    # Routing

    def route(self, target):
        path, query = _target_path(target)
        parts = path.split("/")[1:]
        if path == "/":
            return self._page("index")
        if path == "/compare":
            return self._page("compare")
        if len(parts) == 2 and parts[0] == "runs" and parts[1]:
            return self._page("run")
        if parts[0] == "api":
            status, doc = self.api.answer(parts[1:], query)
            if isinstance(doc, CsvText):
                return Response(status, "text/csv; charset=utf-8", doc.encode(
                    "utf-8", "backslashreplace"), _API_HEADERS + (
                    f'Content-Disposition: attachment; filename="{doc.filename}"',))
            if isinstance(doc, JsonText):
                body = doc.encode("utf-8")
            else:  # ASCII: a lone surrogate in a log line travels as its escape, as sent
                body = json.dumps(doc, separators=(",", ":"), allow_nan=False).encode("ascii")
            return Response(status, "application/json; charset=utf-8", body,
                            _API_HEADERS)
        if len(parts) == 2 and parts[0] == "static":
            return self._static(parts[1])
        return _text(404, f"no such page: {path[:200]}")

    def _page(self, name):
        return Response(200, "text/html; charset=utf-8", self._file(_STATIC / _PAGES[name]),
                        _PAGE_HEADERS)

    def _static(self, name):
        if name == _CHART_LIBRARY:
            path = chart_library_path()
            if path is None:
                return _text(404, "the chart library is not installed (pip install plotly)")
            return Response(200, "text/javascript; charset=utf-8", self._file(path),
                            _STATIC_HEADERS)
        if name not in _ASSETS:
            return _text(404, f"no such file: {name[:100]}")
        return Response(200, _ASSETS[name], self._file(_STATIC / name), _STATIC_HEADERS)

    def _file(self, path):
        with self._lock:
            data = self._files.get(path)
            if data is None:
                data = self._files[path] = path.read_bytes()
            return data

