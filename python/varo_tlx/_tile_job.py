"""One tile's conversion, in a process of its own: ``python3 -m varo_tlx._tile_job JOB``.

The library shuffles every block's points with one random generator per
loaded library, which goes on from job to job. A tile converted as the first
job of a fresh process is the file ``tlx convert`` writes of the same inputs
(its identifier apart), whichever worker ran it and whatever it ran before;
so every tile gets a process of its own.

JOB is JSON: {"name", "inputs" (absolute paths), "out_dir", "temp" (or null)}.
The process tells its parent, one JSON object a line on standard output,
{"progress": [phase, fraction]} as it goes and at the end one of
{"result": {...}}, {"error": text} or {"cancelled": true}.

Its parent holds the other end of its standard input. When that closes (the
parent cancels, or it died: a killed cluster worker), the conversion is
cancelled and leaves nothing behind.

Every tile is written by the tool's safe path into out_dir (a temporary name
under a lock of its own, renamed over the tile once complete; a later
conversion in that folder removes what a killed one left). An attempt also
holds the lock ``OUT/.tiles-work/NAME.lock`` of its tile for its whole life: a
retried task waits for an earlier attempt of the same tile that still runs (a
worker that died while its conversion cancels), so that once it has ended
nothing of the earlier one is left.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import sys
import threading
import time
import traceback

import varo_tlx
from varo_tlx import _native

WORK_FOLDER = ".tiles-work"
_PROGRESS_INTERVAL = 0.1  # seconds between progress lines of one phase


class _Messages:
    """JSON lines to the parent; once it is gone, writes are dropped."""

    def __init__(self, stream):
        self._stream = stream
        self._gone = False

    def send(self, **message) -> None:
        if self._gone:
            return
        try:
            self._stream.write((json.dumps(message) + "\n").encode())
            self._stream.flush()
        except OSError:  # a closed pipe: the parent is gone
            self._gone = True


class _ThrottledProgress:
    """The conversion's progress, at most every _PROGRESS_INTERVAL per phase;
    False (cancel) once the parent has closed standard input."""

    def __init__(self, messages: _Messages, parent_gone: threading.Event):
        self._messages = messages
        self._parent_gone = parent_gone
        self._phase = None
        self._last = 0.0

    def __call__(self, phase: str, fraction: float):
        if self._parent_gone.is_set():
            return False
        now = time.monotonic()
        if phase != self._phase or fraction >= 1.0 or now - self._last >= _PROGRESS_INTERVAL:
            self._phase, self._last = phase, now
            self._messages.send(progress=[phase, fraction])
        return None


def _watch_parent(parent_gone: threading.Event) -> None:
    # The descriptor itself, not sys.stdin: the interpreter may end while this
    # thread waits, and must not wait for the lock of a buffered stream.
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    parent_gone.set()


class TileLock:
    """The lock of one tile's attempts: ``FOLDER/NAME.lock``, held with flock.

    A holder removes the lock file when it is done; one that was waiting on the
    removed file finds that its lock no longer names the path, and takes it
    anew.
    """

    def __init__(self, work: str, name: str):
        self.path = os.path.join(work, name + ".lock")
        self._fd = -1

    def __enter__(self) -> "TileLock":
        while True:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            except FileNotFoundError:  # the folder was removed meanwhile
                continue
            fcntl.flock(fd, fcntl.LOCK_EX)
            if _same_file(fd, self.path):
                self._fd = fd
                return self
            os.close(fd)

    def __exit__(self, *exception) -> None:
        try:
            os.unlink(self.path)
        finally:
            os.close(self._fd)
        _remove_if_empty(os.path.dirname(self.path))


def _same_file(fd: int, path: str) -> bool:
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)


def _remove_if_empty(folder: str) -> None:
    """The work folder goes once no tile uses it."""
    try:
        os.rmdir(folder)
    except OSError as failure:
        if failure.errno not in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOENT):
            raise


def _entry(name: str, out: str, files, result) -> dict:
    with varo_tlx.open(out) as tlx:
        return {
            "name": name,
            "file": os.path.basename(out),
            "points": tlx.points,
            "blocks": int(tlx.blocks.size),
            "bytes": os.stat(out).st_size,
            "box": {"min": list(tlx.box[0]), "max": list(tlx.box[1])},
            "cloud_type": tlx.cloud_type,
            "identifier": str(tlx.identifier),
            "inputs": files,
            # What the conversion told, for the caller's report; not in the catalog.
            "delivered": result.delivered,
            "skipped": result.skipped,
            "warnings": list(result.warnings),
            "seconds": result.seconds,
        }


def convert_tile(tile_job: dict, progress) -> dict:
    """Converts the tile tile_job describes, under its lock; the message for the parent."""
    name, temp = tile_job["name"], tile_job.get("temp")
    out = os.path.join(tile_job["out_dir"], name + ".tlx")
    with TileLock(os.path.join(tile_job["out_dir"], WORK_FOLDER), name):
        try:
            files = [os.fsdecode(f) for f in _native.expand_inputs([os.fsencode(p) for p in tile_job["inputs"]])]
            result = varo_tlx.convert_files(files, out, temp=temp, progress=progress)
            return {"result": _entry(name, out, files, result)}
        except varo_tlx.Cancelled:
            return {"cancelled": True}
        except varo_tlx.Error as failure:
            return {"error": str(failure)}


def main() -> int:
    tile_job = json.loads(sys.argv[1])
    # The messages get standard output's pipe to themselves; whatever else
    # writes to standard output goes to standard error.
    messages = _Messages(os.fdopen(os.dup(sys.stdout.fileno()), "wb"))
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    parent_gone = threading.Event()
    threading.Thread(target=_watch_parent, args=(parent_gone,), daemon=True).start()
    try:
        outcome = convert_tile(tile_job, _ThrottledProgress(messages, parent_gone))
    except Exception as failure:  # noqa: BLE001 (the parent reports it as the tile's error)
        outcome = {"error": "".join(traceback.format_exception_only(type(failure), failure)).strip()}
    messages.send(**outcome)
    return 0


if __name__ == "__main__":
    sys.exit(main())
