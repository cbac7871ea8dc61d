"""`resend`: posting the spooled feed groups that the feed service did not take.

A spool file holds one JSON object a line, one feed group each (url, time, why, feeds, body), as
the feed writer appends them; a line with "set_aside" (the repr of a feed that JSON could no
longer carry, with an empty body) is never posted and stays. Each file's groups are posted in
order with the writer's own HTTP client; the groups answered 2xx are then taken out of the file
by an atomic rewrite, everything else stays (a group refused again with its new reason). Writers
may append to a file while it is being resent: both sides lock the file, and lines appended
meanwhile are kept.
"""

import contextlib
import fcntl
import json
import os
import sys

SPOOL_FOLDER = "unsent_feeds"
CONNECT_TIMEOUT = 5.0  # the feed writer's defaults
TIMEOUT = 60.0


def add_resend_arguments(parser):
    parser.add_argument("--url", help="post every group to URL instead of the URL it was meant for")
    parser.add_argument("paths", nargs="*", metavar="PATH",
                        help="spool files or folders (default: every file in the spool folder "
                             "beside the run-record database of the settings)")


def run_resend(args):
    try:
        paths = _spool_files(args.paths) if args.paths else _default_files()
    except (OSError, LookupError, ValueError, TypeError) as exc:
        print(f"resend: {exc}", file=sys.stderr)
        return 2
    if not paths:
        print("resend: no spooled feed groups")
        return 0
    left = 0
    for path in paths:
        outcome = resend_file(path, args.url)
        print(outcome.summary())
        left += outcome.left
    return 0 if left == 0 else 1


def spool_folder_of(sqlite_path):
    """The spool folder of a run-record database: `unsent_feeds` beside it."""
    database = os.path.normpath(os.path.abspath(os.fspath(sqlite_path)))
    return os.path.join(os.path.dirname(database), SPOOL_FOLDER)


def _default_files():
    from kelvane_mod_pro.conf import get_conf

    settings = get_conf()
    if settings is None:
        raise LookupError("no settings file: give the spool files to send")
    folder = spool_folder_of(settings["sqlite_path"])
    if not os.path.isdir(folder):
        return []
    return _spool_files([folder])


def _spool_files(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            names = sorted(n for n in os.listdir(path) if not n.startswith("."))
            files += [os.path.join(path, n) for n in names if os.path.isfile(os.path.join(path, n))]
        elif os.path.exists(path):
            files.append(path)
        else:
            raise FileNotFoundError(f"no such spool file: {path}")
    return files


class Outcome:
    def __init__(self, path):
        self.path = path
        self.sent = self.sent_feeds = self.left = 0
        self.why = ""

    def summary(self):
        text = f"{self.path}: sent {self.sent} groups ({self.sent_feeds} feeds), left {self.left}"
        return text + (f": {self.why}" if self.left else "")


def _warn(message):
    print(f"resend: warning: {message}", file=sys.stderr)


def why_text(why):
    if not isinstance(why, dict):
        return str(why)
    if "status" in why:
        return f"{why['status']} {why.get('reason', '')}".rstrip()
    return str(why.get("error", why))


class _Line:
    """One line of a spool file: its bytes as read, and the group when it is one."""

    def __init__(self, raw, group):
        self.raw = raw
        self.group = group
        self.sent = self.changed = False

    def set_why(self, why):
        self.group["why"] = why
        self.changed = True

    def text(self):
        if not self.changed:
            return self.raw
        return json.dumps(self.group, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def _parse(path, data):
    lines = []
    pieces = data.split(b"\n")
    torn = pieces.pop()  # b"" when the file ends with a newline
    for number, piece in enumerate(pieces, 1):
        if not piece.strip():
            continue
        group = _group(piece)
        if group is None:
            _warn(f"{path}: line {number} is not a feed group; kept as it is")
        lines.append(_Line(piece + b"\n", group))
    if torn.strip():
        group = _group(torn)
        if group is None:
            _warn(f"{path}: the last line is torn (a write cut short); skipped")
        else:
            lines.append(_Line(torn + b"\n", group))
    return lines


def _group(raw):
    try:
        group = json.loads(raw)
    except ValueError:
        return None
    if (isinstance(group, dict) and isinstance(group.get("url"), str)
            and isinstance(group.get("body"), str)):
        return group
    return None


@contextlib.contextmanager
def _locked(path, lock):
    """The file at `path`, opened for reading and locked; None when there is none. A file that a
    rewrite replaced while we waited for its lock is opened again."""
    while True:
        try:
            file = open(path, "rb")
        except FileNotFoundError:
            yield None
            return
        with file:
            fcntl.flock(file.fileno(), lock)
            held = os.fstat(file.fileno())
            try:
                named = os.stat(path)
            except FileNotFoundError:
                named = None
            if named is not None and (named.st_ino, named.st_dev) == (held.st_ino, held.st_dev):
                yield file
                return


def resend_file(path, url=None):
    """Posts the groups of one spool file in order and rewrites it without those answered 2xx."""
    from kelvane_mod_pro.feeder.feedpost import _post_form

    outcome = Outcome(path)
    try:
        with _locked(path, fcntl.LOCK_SH) as file:
            snapshot = file.read() if file is not None else b""
    except OSError as exc:
        outcome.left, outcome.why = 1, f"cannot read: {exc}"
        return outcome
    lines = _parse(path, snapshot)
    for line in lines:
        group = line.group
        if group is None:
            outcome.why = outcome.why or "a line that is no feed group"
            continue
        if "set_aside" in group:  # a feed JSON could not carry: kept for a person to look at
            outcome.why = outcome.why or "a feed set aside (JSON cannot carry it) cannot be sent"
            continue
        try:
            status, reason = _post_form(url or group["url"], group["body"].encode("utf-8"),
                                        CONNECT_TIMEOUT, TIMEOUT)
        except ValueError as exc:  # a URL that cannot be posted to
            line.set_why({"error": str(exc)})
            outcome.why = str(exc)
            continue
        except ConnectionError as exc:  # the service is away: the later groups wait, in order
            line.set_why({"error": str(exc)})
            outcome.why = str(exc)
            break
        if 200 <= status <= 299:
            line.sent = True
            outcome.sent += 1
            outcome.sent_feeds += sum(n for n in group.get("feeds", {}).values()
                                      if isinstance(n, int))
        else:
            line.set_why({"status": status, "reason": reason})
            outcome.why = why_text(group["why"])
    kept = [line for line in lines if not line.sent]
    outcome.left = len(kept)
    try:
        added = _rewrite(path, snapshot, kept)
    except OSError as exc:
        outcome.left = len(lines)
        outcome.why = f"cannot rewrite: {exc} (the groups sent will be sent again next time)"
        return outcome
    if added:
        outcome.left += added
        outcome.why = outcome.why or "groups spooled while this resend ran"
    return outcome


def _rewrite(path, snapshot, kept):
    """Replaces the file by the kept lines and whatever was appended since `snapshot` was read;
    returns the number of groups so appended."""
    with _locked(path, fcntl.LOCK_EX) as file:
        current = file.read() if file is not None else b""
        if not current.startswith(snapshot):
            raise OSError(f"{path} was rewritten by someone else meanwhile")
        appended = current[len(snapshot):]
        data = b"".join(line.text() for line in kept)
        if data and not data.endswith(b"\n"):
            data += b"\n"
        data += appended.lstrip(b"\n")
        if data == current:
            return _count_lines(appended)
        if not data:
            os.unlink(path)
        else:
            _replace(path, data)
        _sync_folder(os.path.dirname(os.path.abspath(path)))
        return _count_lines(appended)


def _count_lines(data):
    return sum(1 for piece in data.split(b"\n") if piece.strip())


def _replace(path, data):
    folder, name = os.path.split(os.path.abspath(path))
    temp = os.path.join(folder, f".{name}.resend-{os.getpid()}")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        with open(fd, "wb", closefd=True) as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def _sync_folder(folder):
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
