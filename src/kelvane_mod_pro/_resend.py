"""`resend`: posting the spooled feed groups that the feed service did not take.

A spool file holds one JSON object a line, one feed group each (url, time, why, feeds, body, and
the group's key), as the feed writer appends them; a line with "set_aside" (the repr of a feed
that JSON could no longer carry, with an empty body) is never posted and stays.

Each group is posted at most once across processes and interruptions:

- A `resend` claims a file for as long as it works on it (a lock on one byte of the file); a
  second `resend` finds the file busy and leaves it alone.
- A group is posted under its key (the request header `Idempotency-Key`), so a service that
  honours keys stores it once even when its answer was lost and the group is posted again. Lines
  spooled without a key get one, written into the file, before anything is posted.
- Each 2xx answer is made durable before the next group is posted: the group's line is blanked in
  place and synced, so an interrupted `resend` leaves only what was not answered 2xx. At the end
  the file is rewritten, atomically, without the blanked lines and with the new reasons of groups
  refused again.

Writers go on appending meanwhile. They hold another byte's lock for the length of one append;
`resend` takes that lock only to read what was appended since it read the file and to rename its
rewrite into place, so a writer waits a moment at most and no line appended in between is lost.
"""

import collections
import contextlib
import errno
import fcntl
import functools
import itertools
import json
import os
import signal
import stat
import struct
import sys
import tempfile
import uuid

SPOOL_FOLDER = "unsent_feeds"
CONNECT_TIMEOUT = 5.0  # the feed writer's defaults
TIMEOUT = 60.0

# The bytes of a spool file that its two sides lock (the feed writer's native spool code locks
# the same ones): a writer holds the append byte for one append, a resend the claim byte.
APPEND_LOCK_BYTE = 0
CLAIM_LOCK_BYTE = 1

# Open-file-description locks: held by an open file, not a process, so that two claims in one
# process exclude each other too, and closing another descriptor of the file releases nothing.
_FLOCK = "@hhqqi4x"  # struct flock on 64-bit Linux: type, whence, start, len, pid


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
    with _terminate_as_interrupt():
        for path in paths:
            outcome = resend_file(path, args.url)
            print(outcome.summary(), flush=True)
            left += outcome.left or outcome.busy
    return 0 if left == 0 else 1


@contextlib.contextmanager
def _terminate_as_interrupt():
    """SIGTERM ends a resend the way Ctrl-C does, through the same bookkeeping of answers."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    try:
        previous = signal.signal(signal.SIGTERM, interrupt)
    except ValueError:  # not the main thread: leave signals alone
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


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
    """The files named, and the spool files in the folders named. In a folder, links and other
    files that are not regular ones are passed over, as are hidden names (a resend's temporary
    files among them); a file named explicitly is refused when it is opened."""
    files = []
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            with os.scandir(path) as entries:
                names = sorted(e.name for e in entries
                               if not e.name.startswith(".") and e.is_file(follow_symlinks=False))
            files += [os.path.join(path, n) for n in names]
        elif os.path.lexists(path):
            files.append(path)
        else:
            raise FileNotFoundError(f"no such spool file: {path}")
    return files


class Outcome:
    def __init__(self, path):
        self.path = path
        self.sent = self.sent_feeds = self.left = 0
        self.busy = False
        self.why = ""

    def summary(self):
        if self.busy:
            return f"{self.path}: busy: another resend is sending it; left as it is"
        text = f"{self.path}: sent {self.sent} groups ({self.sent_feeds} feeds), left {self.left}"
        return text + (f": {self.why}" if self.left else "")


class SpoolBusy(OSError):
    """Another resend holds the spool file."""

    def __init__(self, path):
        super().__init__(errno.EBUSY, "another resend is sending this spool file", path)


def _warn(message):
    print(f"resend: warning: {message}", file=sys.stderr)


def why_text(why):
    if not isinstance(why, dict):
        return str(why)
    if "status" in why:
        return f"{why['status']} {why.get('reason', '')}".rstrip()
    return str(why.get("error", why))


def new_group_key():
    """A key no other group has: 128 random bits as 32 lower-case hex digits."""
    return uuid.uuid4().hex


# --- the spool file, opened and locked --------------------------------------------------------

def _kind_of(mode):
    for test, kind in ((stat.S_ISLNK, "a symbolic link, never followed here"),
                       (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "not a plain file"


def open_own_file(path, flags):
    """Opens a file of the mod's own: never through a symbolic link, never blocking on a FIFO or
    device, and only a regular file. Anything else is an OSError naming the path."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError as exc:
        if exc.errno == errno.ELOOP and os.path.islink(path):
            raise OSError(errno.ELOOP, f"not a regular file ({_kind_of(stat.S_IFLNK)})",
                          path) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, "is a directory", path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, f"not a regular file ({_kind_of(mode)})", path)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _lock(fd, byte, wait):
    """Takes the lock of one byte of the file; False (only without `wait`) when it is held."""
    lock = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK, lock)
    except OSError as exc:
        if not wait and exc.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise
    return True


def _unlock(fd, byte):
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack(_FLOCK, fcntl.F_UNLCK, os.SEEK_SET, byte, 1, 0))


def _names(fd, path):
    """Whether `path` still names the file open at `fd` (a rewrite renames a new one there)."""
    try:
        named = os.lstat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (named.st_ino, named.st_dev) == (held.st_ino, held.st_dev)


def _claim(path):
    """The spool file at `path`, open and claimed by this process; None when there is none."""
    while True:
        try:
            fd = open_own_file(path, os.O_RDWR)
        except FileNotFoundError:
            return None
        try:
            if not _lock(fd, CLAIM_LOCK_BYTE, wait=False):
                raise SpoolBusy(path)
            if _names(fd, path):
                return fd
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)  # replaced while we opened it: claim the file that is there now


def _read_at(fd, start, end):
    pieces = []
    while start < end:
        piece = os.pread(fd, min(end - start, 1 << 20), start)
        if not piece:
            break
        pieces.append(piece)
        start += len(piece)
    return b"".join(pieces)


def _whole_lines_size(fd):
    """The file's size with no writer half-way through an append."""
    _lock(fd, APPEND_LOCK_BYTE, wait=True)
    try:
        return os.fstat(fd).st_size
    finally:
        _unlock(fd, APPEND_LOCK_BYTE)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _sync_folder(folder):
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


# --- lines ------------------------------------------------------------------------------------

class _Line:
    """One line of a spool file: its bytes as read, where they are, and the group when it is
    one."""

    def __init__(self, raw, offset, group):
        self.raw = raw  # with its newline
        self.offset = offset
        self.size = len(raw.rstrip(b"\n"))  # the bytes in the file, without the newline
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
    offset = 0
    pieces = data.split(b"\n")
    torn = pieces.pop()  # b"" when the file ends with a newline
    for number, piece in enumerate(pieces, 1):
        if piece.strip():
            group = _group(piece)
            if group is None:
                _warn(f"{path}: line {number} is not a feed group; kept as it is")
            lines.append(_Line(piece + b"\n", offset, group))
        offset += len(piece) + 1
    if torn.strip():
        group = _group(torn)
        if group is None:
            _warn(f"{path}: the last line is torn (a write cut short); skipped")
        else:
            lines.append(_Line(torn + b"\n", offset, group))
    return lines


def _group(raw):
    try:
        group = json.loads(raw)
    except ValueError:
        return None
    if (isinstance(group, dict) and isinstance(group.get("url"), str)
            and isinstance(group.get("body"), str)
            and isinstance(group.get("run_end", ""), str)):
        return group
    return None


def _sendable(line):
    return line.group is not None and "set_aside" not in line.group


# --- one file ---------------------------------------------------------------------------------

class _Spool:
    """A claimed spool file: its descriptor, the lines read, and how far they reach."""

    def __init__(self, path, fd):
        self.path = path
        self.fd = fd
        self.size = _whole_lines_size(fd)
        self.lines = _parse(path, _read_at(fd, 0, self.size))
        self.appended = 0  # groups that writers appended while this resend ran

    def close(self):
        os.close(self.fd)

    def give_keys(self):
        """Gives each group spooled without a key its own, durably, before any is posted: a
        group posted again after a lost answer must go under the key of the first POST."""
        keyless = [line for line in self.lines
                   if _sendable(line) and not isinstance(line.group.get("key"), str)]
        if not keyless:
            return
        for line in keyless:
            line.group["key"] = new_group_key()
            line.changed = True
        self.rewrite(self.lines)

    def mark_sent(self, line):
        """Blanks the line of a group answered 2xx and syncs it: a resend interrupted from here on
        does not post it again. Idempotent, so that it can be done over after an interruption."""
        if not line.sent:
            os.pwrite(self.fd, b" " * line.size, line.offset)
            os.fdatasync(self.fd)
            line.sent = True

    def finish(self):
        """Rewrites the file without the groups sent; returns what is left in it."""
        kept = [line for line in self.lines if not line.sent]
        if len(kept) < len(self.lines) or any(line.changed for line in kept) or \
                self.size != sum(len(line.raw) for line in self.lines):
            self.rewrite(kept)
        else:
            self.count_appended()
        return kept

    def count_appended(self):
        self.appended = _count_lines(_read_at(self.fd, self.size, os.fstat(self.fd).st_size))

    def rewrite(self, kept):
        """Replaces the file atomically by the `kept` lines and whatever writers appended since it
        was read. Writers wait only while the appended lines are copied and the rewrite renamed
        into place; the rewrite is claimed before it gets the file's name."""
        data = b"".join(line.text() for line in kept)
        folder, prefix, suffix = _rewrite_names(self.path)
        temp_fd, temp = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
        try:
            _write_all(temp_fd, data)
            os.fsync(temp_fd)
            _lock(self.fd, APPEND_LOCK_BYTE, wait=True)
            try:
                appended = _read_at(self.fd, self.size, os.fstat(self.fd).st_size).lstrip(b"\n")
                if appended:
                    _write_all(temp_fd, appended)
                    os.fsync(temp_fd)
                if not _lock(temp_fd, CLAIM_LOCK_BYTE, wait=False):
                    raise SpoolBusy(temp)  # a new file nobody else has opened: cannot happen
                if data or appended:
                    os.replace(temp, self.path)
                else:
                    os.unlink(self.path)
                    os.unlink(temp)
                _sync_folder(folder)
            finally:
                _unlock(self.fd, APPEND_LOCK_BYTE)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            os.close(temp_fd)
            raise
        os.close(self.fd)
        self.fd = temp_fd
        self.size = len(data)
        self._lay_out(kept)
        self.appended = _count_lines(appended)

    def _lay_out(self, kept):
        offset = 0
        self.lines = []
        for line in kept:
            laid = _Line(line.text(), offset, line.group)
            offset += len(laid.raw)
            self.lines.append(laid)


def _rewrite_names(path):
    """(folder, the names a rewrite of the file at `path` may have had: a prefix and a suffix
    around mkstemp's eight characters, none of them a dot)."""
    folder, name = os.path.split(os.path.abspath(path))
    return folder, f".{name}.", ".resend"


def _remove_left_rewrites(path):
    """Removes rewrites of the claimed file at `path` that a resend killed before renaming left
    behind. A rewrite is made and renamed only while its resend holds the claim, so with the claim
    held here any rewrite there is is a dead one, and it holds nothing the file lacks."""
    folder, prefix, suffix = _rewrite_names(path)
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for entry in names:
        middle = entry[len(prefix):-len(suffix)]
        if (entry.startswith(prefix) and entry.endswith(suffix) and len(middle) == 8
                and "." not in middle):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(folder, entry))


def _count_lines(data):
    return sum(1 for piece in data.split(b"\n") if piece.strip())


def resend_file(path, url=None):
    """Posts the groups of one spool file in order, each answered 2xx made durable at once, and
    rewrites the file without them."""
    outcome = Outcome(path)
    try:
        fd = _claim(path)
    except SpoolBusy:
        outcome.busy = True
        return outcome
    except OSError as exc:
        outcome.left, outcome.why = 1, f"cannot open: {exc}"
        return outcome
    if fd is None:
        return outcome
    _remove_left_rewrites(path)
    try:
        spool = _Spool(path, fd)
    except BaseException:
        os.close(fd)
        raise
    try:
        try:
            spool.give_keys()
        except OSError as exc:
            outcome.left = sum(1 for line in spool.lines if line.group is not None)
            outcome.why = f"cannot give the groups their keys: {exc} (nothing was sent)"
            return outcome
        _post_all(spool, url, outcome)
        _count_sent(spool, outcome)
        try:
            kept = spool.finish()
        except OSError as exc:
            outcome.left = sum(1 for line in spool.lines if not line.sent)
            outcome.why = f"cannot rewrite: {exc} (the groups sent are blanked out in the file)"
            return outcome
    finally:
        spool.close()
    outcome.left = len(kept) + spool.appended
    if spool.appended:
        outcome.why = outcome.why or "groups spooled while this resend ran"
    return outcome


def _count_sent(spool, outcome):
    for line in spool.lines:
        if line.sent:
            outcome.sent += 1
            outcome.sent_feeds += sum(n for n in line.group.get("feeds", {}).values()
                                      if isinstance(n, int))


def _post_all(spool, url, outcome):
    for line in spool.lines:
        group = line.group
        if group is None:
            outcome.why = outcome.why or "a line that is no feed group"
            continue
        if "set_aside" in group:  # a feed JSON could not carry: kept for a person to look at
            outcome.why = outcome.why or "a feed set aside (JSON cannot carry it) cannot be sent"
            continue
        try:
            status, reason = _post_and_record(spool, line, url or group["url"])
        except ValueError as exc:  # a URL that cannot be posted to
            line.set_why({"error": str(exc)})
            outcome.why = str(exc)
            continue
        except ConnectionError as exc:  # the service is away: the later groups wait, in order
            line.set_why({"error": str(exc)})
            outcome.why = str(exc)
            break
        if not 200 <= status <= 299:
            outcome.why = why_text(group["why"])


def _post_and_record(spool, line, url):
    """Posts one group and records the answer. The answer lands in `answer` inside C code (the
    POST's, the iterator's and the deque's), so an interrupt that Python raises the moment the
    POST returns cannot lose it: a 2xx is then recorded before the interrupt goes on."""
    from kelvane_mod_pro.feeder.feedpost import _post_form

    group = line.group
    post = functools.partial(_post_form, url, group["body"].encode("utf-8"), CONNECT_TIMEOUT,
                             TIMEOUT, idempotency_key=group["key"],
                             run_end=group.get("run_end") or None)
    answer = collections.deque(maxlen=1)
    try:
        answer.extend(itertools.starmap(post, [()]))
        _record(spool, line, *answer[0])
    except BaseException:
        if answer:
            _record_despite_interrupts(spool, line, *answer[0])
        raise
    return answer[0]


def _record(spool, line, status, reason):
    if 200 <= status <= 299:
        spool.mark_sent(line)
    else:
        line.set_why({"status": status, "reason": reason})


def _record_despite_interrupts(spool, line, status, reason):
    while True:
        try:
            _record(spool, line, status, reason)
            return
        except (KeyboardInterrupt, SystemExit):
            continue  # each step can be done over; the first interrupt goes on afterwards
