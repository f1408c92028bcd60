#!/usr/bin/python3
"""varo_tlx.convert_tiles on a local Dask cluster of 1, 2, 4 ... worker processes.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_tiles.py --folder SCRATCH
        [--groups 8] [--points 20000000] [--workers 1,2,4] [--runs 1] [--keep]

Writes GROUPS LAS 1.2 files of POINTS points each (bench_python.py's terrain,
34 bytes a point) into SCRATCH/inputs (kept between runs unless they differ),
then converts them, one group per file, on a LocalCluster of each worker count
(one thread per worker: each conversion uses the machine's cores itself), into
SCRATCH/out, removed after every run. Prints the wall time of each run, the
points per second, the speed-up over one worker, and what went through the
disk (inputs read twice, tiles written once, buffer files written and read
once). Every output and input lies on the file system of SCRATCH: choose one
with room for inputs and tiles (about 62 bytes a point) and put it outside the
repository. Speed is measured here, never in the tests.
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_python import write_las  # noqa: E402 (the benchmark's own terrain)

import varo_tlx  # noqa: E402
from distributed import Client  # noqa: E402
from varo_tlx._tiles import local_cluster  # noqa: E402 (the command line's --workers)

LAS_RECORD_BYTES = 34


def inputs(folder: Path, groups: int, points: int) -> dict:
    folder.mkdir(parents=True, exist_ok=True)
    files = {}
    for number in range(groups):
        path = folder / f"tile{number}.las"
        if not path.exists() or path.stat().st_size != 227 + points * LAS_RECORD_BYTES:
            write_las(path, points, seed=2024 + number)
        files[f"tile{number}"] = [str(path)]
    return files


def run(groups: dict, out: Path, workers: int) -> float:
    shutil.rmtree(out, ignore_errors=True)
    with local_cluster(workers) as cluster, Client(cluster) as client:
        start = time.perf_counter()
        result = varo_tlx.convert_tiles(groups, out, client=client)
        seconds = time.perf_counter() - start
    if result.failed:
        raise SystemExit(f"tiles failed: {result.failed}")
    tiles = sum(entry.bytes for entry in result.files)
    shutil.rmtree(out)
    return seconds, tiles


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--folder", required=True, type=Path)
    parser.add_argument("--groups", type=int, default=8)
    parser.add_argument("--points", type=int, default=20_000_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the generated inputs")
    args = parser.parse_args()
    groups = inputs(args.folder / "inputs", args.groups, args.points)
    total = args.groups * args.points
    print(f"{args.groups} groups of {args.points:,} points (LAS 1.2 point format 3, "
          f"{args.points * LAS_RECORD_BYTES / 1e6:.0f} MB each), {os.cpu_count()} cores")
    best = {}
    for _ in range(args.runs):
        for workers in (int(count) for count in args.workers.split(",")):
            seconds, tiles = run(groups, args.folder / "out", workers)
            best[workers] = min(best.get(workers, seconds), seconds)
            through_disk = 2 * total * LAS_RECORD_BYTES + 3 * tiles
            print(f"{workers} worker(s): {seconds:6.1f} s  {total / seconds / 1e6:5.1f} M points/s  "
                  f"{through_disk / seconds / 1e6:6.0f} MB/s through the disk", flush=True)
    one = best.get(1)
    if one:
        print("speed-up over 1 worker (best runs): " +
              ", ".join(f"{workers}: {one / seconds:.2f}x" for workers, seconds in sorted(best.items())))
    if not args.keep:
        shutil.rmtree(args.folder / "inputs")


if __name__ == "__main__":
    main()
