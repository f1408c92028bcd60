"""Many tiles at once: groups of point files, each converted into one Tlx file,
one after the other or as tasks of a Dask cluster, and a catalog of them all.

Every tile is converted by a process of its own (see _tile_job), started by
the process that runs the group: this one, or the cluster's worker.
"""

from __future__ import annotations

import asyncio
import gc
import json
import math
import os
import signal
import subprocess
import sys
import threading
import traceback
import uuid
from dataclasses import dataclass
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from . import _native
from ._catalog import CatalogEntry, catalog_document, open_catalog, write_catalog
from ._native import Cancelled, Error

TileProgress = Callable[[str, str, float], Optional[bool]]

_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PHASES = ("reading", "intake", "writing blocks")
_POLL_SECONDS = 0.2  # how long the client waits for progress before it looks at the tasks again


@dataclass(frozen=True)
class TilesResult:
    """What :func:`convert_tiles` wrote.

    catalog: the path of catalog.json; files: its entries, in the order of
    the groups; failed: the groups that were not written, name -> error (the
    catalog names them too); warnings: what the readers noticed but could
    read past, name -> texts, for the tiles that have any.
    """

    catalog: str
    files: Tuple[CatalogEntry, ...]
    failed: Dict[str, str]
    warnings: Dict[str, Tuple[str, ...]]


# ------------------------------------------------------------ groups

def _files_of(inputs) -> List[str]:
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    expanded = _native.expand_inputs([os.fsencode(os.fspath(path)) for path in inputs])
    return [os.path.abspath(os.fsdecode(path)) for path in expanded]


def _stem(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


def _add(groups: Dict[str, List[str]], name: str, path: str) -> None:
    """Into the group name, or name-2, name-3, ... when two files share a stem."""
    candidate, number = name, 1
    while candidate in groups:
        number += 1
        candidate = f"{name}-{number}"
    groups[candidate] = [path]


Box = Tuple[Tuple[float, ...], Tuple[float, ...]]

# A grid finer than this over the inputs' boxes is a slip of the cell size
# (--grid 1e-300), not a tiling.
_MOST_CELLS_PER_AXIS = 1_000_000
# Cell numbers beyond this make long tile names, and cells that double
# precision no longer tells apart.
_LARGEST_CELL_NUMBER = 10**15


def _box(path: str) -> Optional[Box]:
    """The file's box (x and y); None when it has none whose centre is finite."""
    try:
        _, low, high = _native.file_box(os.fsencode(path))
    except Error:
        return None  # a damaged file: its conversion tells why, in a group of its own
    if not all(math.isfinite((low[axis] + high[axis]) / 2) for axis in (0, 1)):
        return None
    return tuple(low[:2]), tuple(high[:2])


def _cell(box: Box, size: float) -> Tuple[int, int]:
    """The grid cell of the centre of a box."""
    low, high = box
    return math.floor((low[0] + high[0]) / 2 / size), math.floor((low[1] + high[1]) / 2 / size)


def _amount(value: float) -> str:
    return f"{value:,.0f}" if value < 1e15 else f"{value:.3g}"


def _check_grid(size: float, boxes: Sequence[Box]) -> None:
    """Refuses a cell size that makes more cells across the boxes, or larger
    cell numbers, than a tiling can have."""
    for axis, name in enumerate("xy"):
        low = min(box[0][axis] for box in boxes)
        high = max(box[1][axis] for box in boxes)
        cells, reach = (high - low) / size, max(abs(low), abs(high))
        if cells > _MOST_CELLS_PER_AXIS:
            raise ValueError(
                f"a grid of {size:g} makes {_amount(cells)} cells along {name} over the inputs' boxes ({name} from "
                f"{low:,.6g} to {high:,.6g}), more than the {_MOST_CELLS_PER_AXIS:,} a grid may have per axis; "
                f"choose a cell size of at least {(high - low) / _MOST_CELLS_PER_AXIS:.3g}")
        if reach / size > _LARGEST_CELL_NUMBER:
            raise ValueError(
                f"a grid of {size:g} numbers the cells along {name} up to {_amount(reach / size)} at the inputs' "
                f"coordinates ({name} reaches {reach:,.6g}), beyond {_LARGEST_CELL_NUMBER:.0e}, where tile names "
                f"grow long and double precision no longer tells the cells apart; choose a cell size of at least "
                f"{reach / _LARGEST_CELL_NUMBER:.3g}")


def group_files(inputs, *, grid: Optional[float] = None) -> Dict[str, List[str]]:
    """Groups point files for :func:`convert_tiles`: name -> files.

    inputs: files and folders (a folder stands for its point files, in name
        order), as for :func:`convert_files`.
    grid: None makes one group per file, named by the file's name without
        its extension (``-2``, ``-3``, ... added where two files share one).
        A cell size makes a square grid from the frame's origin: each file
        goes into the cell holding the centre of its box (in x and y), and
        each cell with files becomes the group ``tile_I_J`` (I = floor(x /
        size), J = floor(y / size)), its files in the order given. The box
        is the one the header declares (LAS, LAZ, COPC: no point is read),
        else the bounds of the file's finite points (read once). A file
        without a box (no finite point, or one that cannot be read) gets a
        group of its own, as without a grid, so that it fails or converts alone.
        A size that makes more than 1,000,000 cells along x or y over the
        files' boxes, or cell numbers beyond 1e15, raises ValueError with
        the numbers and the least size that would do.

    Paths are made absolute: a cluster's workers do not share this process's
    working folder. Raises :class:`Error` when an input does not exist.
    """
    files = _files_of(inputs)
    groups: Dict[str, List[str]] = {}
    if grid is None:
        for path in files:
            _add(groups, _stem(path), path)
        return groups
    size = float(grid)
    if not (math.isfinite(size) and size > 0):
        raise ValueError(f"grid must be a cell size above 0, not {grid!r}")
    boxes = [(path, _box(path)) for path in files]
    if any(box is not None for _, box in boxes):
        _check_grid(size, [box for _, box in boxes if box is not None])
    cells: Dict[Tuple[int, int], List[str]] = {}
    alone: List[str] = []
    for path, box in boxes:
        (alone.append(path) if box is None else cells.setdefault(_cell(box, size), []).append(path))
    for (i, j) in sorted(cells):
        groups[f"tile_{i}_{j}"] = cells[(i, j)]
    for path in alone:
        _add(groups, _stem(path), path)
    return groups


def _checked_groups(groups: Mapping[str, Sequence]) -> Dict[str, List[str]]:
    checked: Dict[str, List[str]] = {}
    for name, inputs in groups.items():
        if not isinstance(name, str) or not name or "/" in name or "\0" in name or name.startswith("."):
            raise ValueError(f"the group name {name!r} is not a file name (not empty, no '/', not starting with '.')")
        if isinstance(inputs, (str, bytes, os.PathLike)):
            inputs = [inputs]
        if not inputs:
            raise ValueError(f"the group {name!r} has no input")
        checked[name] = [os.path.abspath(os.fsdecode(os.fspath(path))) for path in inputs]
    return checked


# ------------------------------------------------------------ one group

def _child_environment() -> dict:
    environment = dict(os.environ)
    path = environment.get("PYTHONPATH")
    environment["PYTHONPATH"] = _PACKAGE_PARENT + (os.pathsep + path if path else "")
    return environment


def _read_stream(stream, into: List[bytes]) -> None:
    into.append(stream.read())


def _died(child: subprocess.Popen, errors: bytes) -> str:
    status = child.returncode
    cause = f"ended by signal {-status}" if status < 0 else f"ended with status {status}"
    last = errors.decode(errors="replace").strip().splitlines()[-1:]
    return f"the conversion's process {cause} before it finished" + (f": {last[0]}" if last else "")


def run_group(tile_job: dict, report: Callable[[str, float], None], should_stop: Callable[[], bool]) -> dict:
    """Converts one group in a fresh process; its outcome: {"result": entry},
    {"error": text} or {"cancelled": True}.

    report(phase, fraction) is called with the process's progress; once
    should_stop() is true the process is told to cancel (its standard input is
    closed), and it leaves nothing behind. A KeyboardInterrupt while waiting
    cancels the process too, and is raised again once it has ended.
    """
    if should_stop():
        return {"cancelled": True}
    child = subprocess.Popen([sys.executable, "-m", "varo_tlx._tile_job", json.dumps(tile_job)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=_child_environment(), start_new_session=True)
    errors: List[bytes] = []
    drain = threading.Thread(target=_read_stream, args=(child.stderr, errors), daemon=True)
    drain.start()
    outcome = None
    try:
        for line in child.stdout:
            message = json.loads(line)
            if "progress" not in message:
                outcome = message
                continue
            report(*message["progress"])
            if should_stop() and not child.stdin.closed:
                child.stdin.close()
    finally:
        # Cancels a process still running (an exception here, a Ctrl-C), and
        # waits for it to remove what it made.
        if not child.stdin.closed:
            child.stdin.close()
        child.stdout.close()
        child.wait()
        drain.join()
    said = errors[0] if errors else b""
    if outcome is None:
        return {"error": _died(child, said)}
    if "result" in outcome:
        outcome["result"]["warnings"] += _told(said)
    return outcome


def _told(errors: bytes) -> List[str]:
    """What the conversion said on standard error (the removal of what killed
    runs left), as warnings of its tile."""
    lines = errors.decode(errors="replace").splitlines()
    return [line.removeprefix("varo_tlx: ") for line in lines if line.strip()]


def _cluster_task(tile_job: dict, topic: str, stop: str) -> dict:
    """A group as a task of a Dask worker: progress published on topic, and
    cancelled once the event stop is set."""
    from distributed import Event, Pub

    publisher, stopped = Pub(topic), Event(stop)
    return run_group(tile_job, lambda phase, fraction: publisher.put((tile_job["name"], phase, fraction)), stopped.is_set)


# ------------------------------------------------------------ many groups

def local_cluster(workers: int):
    """A Dask LocalCluster of worker processes on this machine, as the command
    line's --workers makes it: one thread per worker (each tile's conversion
    uses every core itself), no memory limit (the library bounds its own), the
    dashboard on a free port of the loopback address, and workers that ignore
    Ctrl-C, which a terminal sends them too: the caller stops their tasks,
    which cancel their conversions."""
    from distributed import LocalCluster

    def start():
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            dashboard_address="127.0.0.1:0", memory_limit=0)

    if threading.current_thread() is not threading.main_thread():
        return start()  # only the main thread may set a signal handler
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return start()
    finally:
        signal.signal(signal.SIGINT, previous)


class _Progress:
    """The caller's progress callback: a false value other than None (False, 0,
    ``np.False_``), or an exception, stops the run, as for a conversion."""

    def __init__(self, progress: Optional[TileProgress]):
        self._progress = progress
        self.stopped = False
        self.error: Optional[BaseException] = None

    def __call__(self, name: str, phase: str, fraction: float) -> None:
        if self._progress is None or self.stopped:
            return
        try:
            answer = self._progress(name, phase, fraction)
            if answer is not None and not answer:
                self.stopped = True
        except Exception as error:  # noqa: BLE001 (raised again by convert_tiles)
            self.error, self.stopped = error, True


def _run_here(tile_jobs: Sequence[dict], progress: _Progress, finished) -> None:
    for tile_job in tile_jobs:
        finished(tile_job["name"], run_group(tile_job, lambda phase, fraction, name=tile_job["name"]: progress(name, phase, fraction),
                                         lambda: progress.stopped))


def _outcome_of(future) -> dict:
    if future.status == "finished":
        return future.result()
    if future.status == "error":
        return {"error": f"the task failed: {future.exception()!r}"}
    return {"error": f"the task was {future.status}"}


def _run_on(client, tile_jobs: Sequence[dict], progress: _Progress, finished) -> None:
    from distributed import Event, Sub

    token = uuid.uuid4().hex
    topic, stop = f"varo-tlx-progress-{token}", f"varo-tlx-stop-{token}"
    subscription, stopping = Sub(topic, client=client), Event(stop, client=client)
    futures = {client.submit(_cluster_task, tile_job, topic, stop, key=f"varo-tlx-tile-{tile_job['name']}-{token}",
                             pure=False): tile_job["name"] for tile_job in tile_jobs}
    pending = set(futures)
    try:
        _await_tasks(pending, futures, subscription, stopping, progress, finished)
    except BaseException as failure:
        # The failure's frames (a Ctrl-C in the middle of a wait) hold the
        # subscription too: they let go of it, and it goes below.
        traceback.clear_frames(failure.__traceback__)
        raise
    finally:
        # The subscription's end is sent on the client's event loop once the
        # subscription is collected (a timed-out wait leaves it in a reference
        # cycle): both happen here, before the caller may close the client.
        del subscription
        gc.collect()
        client.sync(_next_turn_of_the_loop)


async def _next_turn_of_the_loop() -> None:
    await asyncio.sleep(0)


def _await_tasks(pending, futures, subscription, stopping, progress: _Progress, finished) -> None:
    try:
        while pending:
            if progress.stopped and not stopping.is_set():
                stopping.set()
            try:
                progress(*subscription.get(timeout=_POLL_SECONDS))
            except TimeoutError:
                pass
            for future in [future for future in pending if future.done()]:
                pending.discard(future)
                finished(futures[future], _outcome_of(future))
    except BaseException:
        # A Ctrl-C or a failure of the client: the tasks are told to stop, and
        # awaited, so that no tile appears once this has returned.
        stopping.set()
        for future in pending:
            try:
                future.result()
            except Exception:  # noqa: BLE001 (the run is already failing)
                pass
        raise


class OutputCannotBeAFolder(Error):
    """The output folder's path runs through a file: no folder can be made there."""


def check_output_folder(out_dir) -> None:
    """Raises :class:`Error` when out_dir exists and is not a folder (a file of
    that name), for the tiles and their catalog go into a folder; and
    :class:`OutputCannotBeAFolder` (an :class:`Error`) when a folder above it
    is a file, so that it could never be made."""
    path = os.fsdecode(os.fspath(out_dir))
    if os.path.lexists(path) and not os.path.isdir(path):
        raise Error(f"the output {path!r} exists and is not a folder; the tiles and "
                    f"their catalog are written into a folder, so name a new or an existing one")
    blocker = _file_above(path)
    if blocker is not None:
        raise OutputCannotBeAFolder(f"the output {path!r} cannot be made: {blocker!r} is a file, not a folder; "
                                    f"name a folder whose parents are folders")


def _file_above(path: str) -> Optional[str]:
    """The nearest existing folder above path when it is no folder (a file, a
    broken link), else None."""
    above = os.path.dirname(os.path.normpath(path))
    while above and not os.path.lexists(above):
        higher = os.path.dirname(above)
        if higher == above:
            return None
        above = higher
    return above if above and not os.path.isdir(above) else None


def _remove_work_folder(out_dir: str) -> None:
    """The folder of the tiles' locks goes once no tile uses it."""
    from ._tile_job import WORK_FOLDER

    try:
        os.rmdir(os.path.join(out_dir, WORK_FOLDER))
    except OSError:  # another run's tiles are in it, or there is none
        pass


def convert_tiles(groups: Mapping[str, Sequence], out_dir, *, client=None, temp=None,
                  progress: Optional[TileProgress] = None) -> TilesResult:
    """Converts every group of point files into its own Tlx file in out_dir,
    and writes out_dir/catalog.json, which lists them.

    groups: name -> input files (see :func:`group_files`); the group ``name``
        becomes ``out_dir/name.tlx``. Names are plain file names (no '/', not
        starting with '.'); inputs are files or folders as for
        :func:`convert_files`, read under the same names by every worker.
    out_dir: the folder of the tiles (made when missing); anything else of
        that name (a file) raises :class:`Error` before anything is made.
    client: None converts the groups one after the other from this process;
        a ``dask.distributed.Client`` makes each group one task on its cluster
        (every worker must import varo_tlx and reach the inputs, out_dir and
        temp under the same paths).
    temp: the folder of the conversions' buffer files (default out_dir).
    progress: None, or called as progress(name, phase, fraction) with a
        group's phase ("reading", "intake", "writing blocks") and its fraction
        done, in this process (from a cluster: as the workers report, now
        and then); returning a false value other than None (False, 0,
        ``np.False_``), or raising, stops the run.

    Each group is converted by a process of its own, so that its file is the
    one ``tlx convert`` writes of the same inputs (the identifier apart): the
    library's block shuffle continues from job to job within a process. Every
    tile is written by the safe path (a temporary name, renamed over the tile
    once complete): a retried or killed task never leaves a half file. A
    worker that dies makes its conversion cancel and remove its files; a
    retried task waits for that (under its tile's lock in out_dir/.tiles-work),
    and what a conversion killed outright left is removed by the next one in
    out_dir. A group that fails is reported (``failed``, and in the
    catalog) and the others are kept. The catalog is written last, by the same
    safe path, and lists the tiles of this call.

    Returns a :class:`TilesResult`. Raises :class:`Cancelled` when progress
    stopped the run, the exception progress raised, or KeyboardInterrupt:
    the running conversions are cancelled first and leave nothing; tiles
    finished before are kept, and the catalog is not written.
    """
    return _convert_tiles(groups, out_dir, client=client, temp=temp, progress=progress)


def _convert_tiles(groups, out_dir, *, client=None, temp=None, progress=None,
                   on_group: Optional[Callable[[str, dict], None]] = None) -> TilesResult:
    checked = _checked_groups(groups)
    out_dir = os.path.abspath(os.fsdecode(os.fspath(out_dir)))
    temp = None if temp is None else os.path.abspath(os.fsdecode(os.fspath(temp)))
    check_output_folder(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    tile_jobs = [{"name": name, "inputs": inputs, "out_dir": out_dir, "temp": temp} for name, inputs in checked.items()]
    outcomes: Dict[str, dict] = {}

    def finished(name: str, outcome: dict) -> None:
        outcomes[name] = outcome
        if on_group is not None:
            on_group(name, outcome)

    watcher = _Progress(progress)
    try:
        if client is None:
            _run_here(tile_jobs, watcher, finished)
        else:
            _run_on(client, tile_jobs, watcher, finished)
    finally:
        _remove_work_folder(out_dir)
    if watcher.error is not None:
        raise watcher.error
    if watcher.stopped or any("cancelled" in outcome for outcome in outcomes.values()):
        written = sum("result" in outcome for outcome in outcomes.values())
        raise Cancelled(f"the tiles were cancelled; {written} finished before are kept, and no catalog was written")
    return _finish(out_dir, checked, outcomes)


def _finish(out_dir: str, groups: Dict[str, List[str]], outcomes: Dict[str, dict]) -> TilesResult:
    entries = [outcomes[name]["result"] for name in groups if "result" in outcomes[name]]
    failed = [{"name": name, "inputs": groups[name], "error": outcomes[name]["error"]}
              for name in groups if "result" not in outcomes[name]]
    path = write_catalog(out_dir, catalog_document(entries, failed))
    catalog = open_catalog(path)
    warnings = {entry["name"]: tuple(entry["warnings"]) for entry in entries if entry["warnings"]}
    return TilesResult(catalog=path, files=catalog.files, failed=catalog.failed, warnings=warnings)
