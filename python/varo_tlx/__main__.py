"""The package's command line: ``python3 -m varo_tlx tiles INPUT... -o DIR``.

Its lines follow `tlx convert`'s: a "wrote" line per file on standard output,
warnings and errors on standard error prefixed with the command, and one
progress line on standard error (redrawn on a terminal, every 10 % on a pipe).
Exit status 0 when every tile was written, 1 when one failed or the command
could not run (an output that is not a folder included), 2 for a usage error
(a --grid too fine for the inputs, or an output below a file, included), 130
on Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Dict, List

from . import _native
from ._native import Cancelled, Error
from ._tiles import _PHASES, OutputCannotBeAFolder, _convert_tiles, check_output_folder, group_files, local_cluster

COMMAND = "varo_tlx tiles"
EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


def _count(number: int, word: str) -> str:
    return f"{number} {word}" + ("" if number == 1 else "s")


def _say(text: str) -> None:
    print(text, flush=True)


def _complain(text: str) -> None:
    sys.stdout.flush()
    print(f"{COMMAND}: {text}", file=sys.stderr, flush=True)


class _TilesProgress:
    """One progress line over every tile, in bytes of their inputs: a tile
    counts its phases as thirds, and all of it once it has ended."""

    def __init__(self, groups: Dict[str, List[str]], quiet: bool):
        self._bytes = {name: sum(_size(path) for path in paths) for name, paths in groups.items()}
        self._total = max(sum(self._bytes.values()), 1)
        self._done = dict.fromkeys(groups, 0.0)
        self._printer = _native.ProgressPrinter(quiet)

    def tile(self, name: str, phase: str, fraction: float) -> None:
        step = _PHASES.index(phase) if phase in _PHASES else 0
        self._done[name] = max(self._done[name], (step + fraction) / len(_PHASES))
        self._draw()

    def ended(self, name: str) -> None:
        self._done[name] = 1.0
        self._draw()

    def finish(self) -> None:
        self._printer.finish()

    def end_line(self) -> None:
        """Before another line: a terminal's progress line is ended (a pipe's are whole lines)."""
        if sys.stderr.isatty():
            self._printer.finish()

    def _draw(self) -> None:
        done = sum(self._bytes[name] * fraction for name, fraction in self._done.items())
        sys.stdout.flush()
        self._printer.update("converting", done / self._total, 0, int(done), self._total)


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _inputs_named(paths: List[str]) -> str:
    return paths[0] if len(paths) == 1 else _count(len(paths), "file")


class _Report:
    """The lines of each tile as it ends."""

    def __init__(self, out_dir: str, groups: Dict[str, List[str]], progress: _TilesProgress, quiet: bool):
        self._out_dir, self._groups, self._progress, self._quiet = out_dir, groups, progress, quiet

    def __call__(self, name: str, outcome: dict) -> None:
        self._progress.ended(name)
        if "result" in outcome:
            entry = outcome["result"]
            for warning in entry["warnings"]:
                self._line(_complain, f"warning: {name}: {warning}")
            if not self._quiet:
                self._line(_say, self._wrote(entry))
        elif "error" in outcome:
            self._line(_complain, f"converting {_inputs_named(self._groups[name])} to "
                                  f"{os.path.join(self._out_dir, name + '.tlx')} failed: {outcome['error']}")

    def _line(self, write, text: str) -> None:
        self._progress.end_line()
        write(text)

    def _wrote(self, entry: dict) -> str:
        text = (f"wrote {os.path.join(self._out_dir, entry['file'])}: {_count(entry['points'], 'point')} in "
                f"{_count(entry['blocks'], 'block')}")
        if entry["skipped"]:
            text += f"; {_count(entry['skipped'], 'point')} with non-finite coordinates skipped"
        dropped = entry["delivered"] - entry["points"]
        if dropped:
            text += f"; {_count(dropped, 'point')} dropped by the library"
        return text


def _arguments(argv: List[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python3 -m varo_tlx", description="The varo_tlx package's commands.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    tiles = commands.add_parser(
        "tiles", help="convert point files into many Tlx files and a catalog",
        description="Converts point files into many Tlx files, one per file or per cell of a square grid, and "
                    "writes DIR/catalog.json, which lists them. Each tile is converted by a process of its own, "
                    "one after the other, on local workers (--workers) or on a Dask cluster (--scheduler).")
    tiles.add_argument("inputs", nargs="+", metavar="INPUT",
                       help="point files (LAS, LAZ, COPC, E57, PLY, PCD, XYZ/PTS/CSV), or folders of them")
    tiles.add_argument("-o", "--output", required=True, metavar="DIR", help="the folder of the tiles and the catalog")
    tiles.add_argument("--grid", type=_cell_size, metavar="SIZE",
                       help="group the files by a square grid of this cell size (in the files' units), by the "
                            "centre of each file's box; default: one tile per file")
    where = tiles.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="convert on the Dask cluster of this scheduler (e.g. tcp://host:8786)")
    where.add_argument("--workers", type=_worker_count, metavar="N",
                       help="convert on N worker processes of this machine (a local Dask cluster)")
    tiles.add_argument("--temp", metavar="DIR", help="the folder of the buffer files (default: the output folder)")
    tiles.add_argument("--quiet", action="store_true", help="no progress or \"wrote\" lines; errors are still reported")
    return parser.parse_args(argv)


def _cell_size(text: str) -> float:
    try:
        size = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
    if not (size > 0 and size != float("inf")):
        raise argparse.ArgumentTypeError(f"the cell size must be above 0, not {text}")
    return size


def _worker_count(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 1024:
        raise argparse.ArgumentTypeError(f"the worker count must be a whole number from 1 to 1024, not '{text}'")
    return int(text)


class _Cluster:
    """The Dask client of --scheduler or --workers, closed on exit; None for neither."""

    def __init__(self, arguments: argparse.Namespace):
        self._arguments = arguments
        self._cluster = self.client = None

    def __enter__(self):
        if self._arguments.scheduler is None and self._arguments.workers is None:
            return self
        try:
            from distributed import Client
        except ImportError:
            raise Error("--scheduler and --workers need Dask's distributed (Debian: python3-distributed)") from None
        if self._arguments.scheduler is not None:
            self.client = Client(self._arguments.scheduler, timeout="30s")
        else:
            self._cluster = local_cluster(self._arguments.workers)
            self.client = Client(self._cluster)
        return self

    def where(self) -> str:
        if self._arguments.scheduler is not None:
            return f"the cluster of {self._arguments.scheduler}"
        if self._arguments.workers is not None:
            return f"{_count(self._arguments.workers, 'local worker')}"
        return "this machine, one after the other"

    def __exit__(self, *exception) -> None:
        if self.client is not None:
            self.client.close()
        if self._cluster is not None:
            self._cluster.close()


def _tiles(arguments: argparse.Namespace) -> int:
    try:
        check_output_folder(arguments.output)
        groups = group_files(arguments.inputs, grid=arguments.grid)
    except OutputCannotBeAFolder as failure:  # a path no folder can have: a usage error
        _complain(str(failure))
        return EXIT_USAGE
    except Error as failure:
        _complain(str(failure))
        return EXIT_FAILURE
    except ValueError as failure:  # a grid too fine for the inputs: a usage error found once their boxes are read
        _complain(str(failure))
        return EXIT_USAGE
    out_dir = arguments.output
    progress = _TilesProgress(groups, arguments.quiet)
    report = _Report(out_dir, groups, progress, arguments.quiet)
    try:
        with _Cluster(arguments) as cluster:
            if not arguments.quiet:
                files = sum(len(paths) for paths in groups.values())
                _say(f"converting {_count(files, 'file')} into {_count(len(groups), 'tile')} in {out_dir} on "
                     f"{cluster.where()}")
            result = _convert_tiles(groups, out_dir, client=cluster.client, temp=arguments.temp,
                                    progress=progress.tile, on_group=report)
    except (Cancelled, KeyboardInterrupt):
        progress.finish()
        _complain("cancelled; the tiles finished before are kept, and no catalog was written")
        return EXIT_INTERRUPTED
    except (Error, OSError) as failure:
        progress.finish()
        _complain(str(failure))
        return EXIT_FAILURE
    progress.finish()
    if not arguments.quiet:
        _say(f"wrote {result.catalog}: {_count(len(result.files), 'file')}, "
             f"{_count(sum(entry.points for entry in result.files), 'point')}")
    if result.failed:
        _complain(f"{len(result.failed)} of {_count(len(groups), 'tile')} failed; the catalog lists the "
                  f"{len(result.files)} written")
        return EXIT_FAILURE
    return 0


def main(argv: List[str]) -> int:
    arguments = _arguments(argv)
    if arguments.command == "tiles":
        return _tiles(arguments)
    return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
