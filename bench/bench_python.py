#!/usr/bin/python3
"""The Python module beside the C paths it wraps, on 20 M points, in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--build build] [--folder DIR]
        [--runs R] [--points N] [--only read|convert|files]

read:    every block of a 20 M-point file of cloud type 3, through the library's
         TlxReaderReadRecords into one buffer (called through ctypes: one call
         per block, the C function's own time), and through TlxFile.read into
         numpy: into new arrays, and into one array given with out=.
convert: varo_tlx.convert of bench_convert's own cloud (the same points, made
         here with numpy) beside `bench_convert --run-case t3-20M-array`, the C
         benchmark host, each in a fresh process; the two files are compared
         byte for byte (identifier masked).
files:   varo_tlx.convert_files of a generated 20 M-point LAS 1.2 file beside
         `tlx convert` of it, each in a fresh process, files compared.

Every figure is a range over R runs, interleaved. Speed is measured here, never
in the tests.
"""

import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


# ------------------------------------------------------------ the C host's cloud

def mix(values):
    values = (values ^ (values >> np.uint64(33))) * np.uint64(0xFF51AFD7ED558CCD)
    values = (values ^ (values >> np.uint64(33))) * np.uint64(0xC4CEB9FE1A85EC53)
    return values ^ (values >> np.uint64(33))


def unit(bits):
    return (bits >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)


def bench_convert_cloud(points):
    """The points of bench/ConvertBenchmark.cpp's WriteRecord, index for index."""
    index = np.arange(points, dtype=np.uint64)
    with np.errstate(over="ignore"):
        h0 = mix(index * np.uint64(4) + np.uint64(0x9E3779B97F4A7C15))
        h1, h2 = mix(h0 + np.uint64(1)), mix(h0 + np.uint64(2))
    choice = (h0 & np.uint64(0xFFFF)).astype(np.float64) / 65536.0
    abc = np.column_stack([unit(h0), unit(h1), unit(h2)])
    xyz = np.where((choice < 0.625)[:, None], 1000.0 * abc,
                   np.where((choice < 0.925)[:, None], 60 + 130 * abc, [700.0, 800.0, 600.0] + 0.05 * abc))
    intensity = (h1 & np.uint64(0xFFF)).astype(np.float32)
    rgb = np.column_stack([(h2 >> np.uint64(shift)) & np.uint64(0xFF) for shift in (0, 8, 16)]).astype(np.uint8)
    return xyz, intensity, rgb


# ------------------------------------------------------------ helpers

def masked(path):
    data = bytearray(Path(path).read_bytes())
    data[4:20] = bytes(16)
    return bytes(data)


def child(code, *args):
    """Runs code in a fresh interpreter; it prints 'SECONDS s' last."""
    result = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                            env=dict(os.environ))
    if result.returncode != 0:
        raise SystemExit(f"child failed:\n{result.stderr}")
    return float(result.stdout.split()[-1])


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed:\n{result.stdout}{result.stderr}")
    return time.perf_counter() - start, result.stdout


def span(values):
    return f"{min(values):.3f}-{max(values):.3f} s"


def ratio(ours, theirs):
    return f"{min(ours) / min(theirs):.2f} (best), {np.median(ours) / np.median(theirs):.2f} (median)"


# ------------------------------------------------------------ read

def bench_read(args, folder):
    import varo_tlx

    path = folder / "read.tlx"
    xyz, intensity, rgb = bench_convert_cloud(args.points)
    varo_tlx.convert(path, xyz, intensity, rgb, box=((0, 0, 0), (1000, 1000, 1000)))
    del xyz, intensity, rgb
    library = ctypes.CDLL(str(Path(args.build) / "libVaro_TlxConverter.so"))
    library.TlxReaderOpen.restype = ctypes.c_void_p
    library.TlxReaderOpen.argtypes = [ctypes.c_char_p]
    library.TlxReaderReadRecords.restype = ctypes.c_int64
    library.TlxReaderReadRecords.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64,
                                             ctypes.c_void_p, ctypes.c_uint64]
    library.TlxReaderClose.argtypes = [ctypes.c_void_p]
    with varo_tlx.open(path) as tlx:
        blocks = tlx.blocks.copy()
        buffer = np.zeros(tlx.points, tlx.dtype("stored"))  # one buffer, touched
        size = buffer.nbytes
        print(f"read: {tlx.points} points in {len(blocks)} blocks, {size / 1e6:.0f} MB of records")
        reader = library.TlxReaderOpen(str(path).encode())
        figures = {"C TlxReaderReadRecords, one buffer": [], "C, a fresh buffer (new pages)": [],
                   "TlxFile.read, new arrays": [], "TlxFile.read, out= one array": []}

        def read_in_c(target):
            start, at = time.perf_counter(), 0
            for k, block in enumerate(blocks):
                count = int(block["points"])
                got = library.TlxReaderReadRecords(reader, k, 0, count, target.ctypes.data + at * 28, size - at * 28)
                assert got == count
                at += count
            return time.perf_counter() - start

        for _ in range(args.runs):
            figures["C TlxReaderReadRecords, one buffer"].append(read_in_c(buffer))
            fresh = np.empty_like(buffer)
            figures["C, a fresh buffer (new pages)"].append(read_in_c(fresh))
            del fresh
            start = time.perf_counter()
            arrays = [tlx.read(k, frame="stored") for k in range(len(blocks))]
            figures["TlxFile.read, new arrays"].append(time.perf_counter() - start)
            del arrays
            start, at = time.perf_counter(), 0
            for k in range(len(blocks)):
                at += len(tlx.read(k, frame="stored", out=buffer[at:]))
            figures["TlxFile.read, out= one array"].append(time.perf_counter() - start)
        library.TlxReaderClose(reader)
    c_times = figures["C TlxReaderReadRecords, one buffer"]
    for name, values in figures.items():
        print(f"  {name:38} {span(values)}  {size / min(values) / 1e9:5.2f} GB/s  x C: {ratio(values, c_times)}")


# ------------------------------------------------------------ convert

CONVERT_CHILD = """
import sys, time
sys.path.insert(0, sys.argv[3])
import numpy as np, varo_tlx
from bench_python import bench_convert_cloud
xyz, intensity, rgb = bench_convert_cloud(int(sys.argv[2]))
moments = {}
def progress(phase, fraction):
    moments.setdefault(phase, time.perf_counter())
    moments[phase + " end"] = time.perf_counter()
start = time.perf_counter()
result = varo_tlx.convert(sys.argv[1], xyz, intensity, rgb, box=((0, 0, 0), (1000, 1000, 1000)), progress=progress)
total = time.perf_counter() - start
print("intake", moments["writing blocks"] - start, "durable", result.durable_seconds, "SECONDS", total)
"""


def bench_convert(args, folder):
    if args.points != 20_000_000:
        print("convert: bench_convert's case has 20,000,000 points; use --points 20000000")
        return
    host = Path(args.build) / "bench_convert"
    ours, theirs, durable, intakes, their_intakes = [], [], [], [], []
    for run in range(args.runs):
        output = folder / "module.tlx"
        result = subprocess.run([sys.executable, "-c", CONVERT_CHILD, str(output), str(args.points), str(HERE)],
                                capture_output=True,
                                text=True, env=dict(os.environ))
        if result.returncode != 0:
            raise SystemExit(result.stderr)
        words = result.stdout.split()
        ours.append(float(words[-1]))
        durable.append(float(words[words.index("durable") + 1]))
        intakes.append(float(words[words.index("intake") + 1]))
        _, text = timed([str(host), "--run-case", "t3-20M-array", "--folder", str(folder), "--keep",
                         str(folder / "host.tlx"), "--log", str(folder / "host.log")])
        theirs.append(float(re.search(r"total=([0-9.]+)", text).group(1)))
        their_intakes.append(float(re.search(r"intake=([0-9.]+)", text).group(1)))
        same = masked(output) == masked(folder / "host.tlx")
        if not same:
            raise SystemExit("convert: the module's file differs from the C host's")
        for name in ("module.tlx", "host.tlx", "host.log"):
            (folder / name).unlink()
    mine = [total - flush for total, flush in zip(ours, durable)]
    print(f"convert: 20,000,000 points of cloud type 3, batches of 1,000,000, files identical in every run")
    print(f"  C benchmark host (Run to code 8)           {span(theirs)}, intake {span(their_intakes)}")
    print(f"  varo_tlx.convert, whole call               {span(ours)}  x C: {ratio(ours, theirs)}")
    print(f"  from the call to the write phase           {span(intakes)}")
    print(f"  of which making the output durable         {span(durable)}")
    print(f"  varo_tlx.convert without that              {span(mine)}  x C: {ratio(mine, theirs)}")


# ------------------------------------------------------------ files

def write_las(path, points, seed=2024):
    """A LAS 1.2 file of point format 3: a terrain with a town, 16-bit colour."""
    rng = np.random.default_rng(seed)
    town = np.arange(points) % 4 == 0
    x = np.where(town, 1200 + 150 * rng.random(points), 2000 * rng.random(points))
    y = np.where(town, 300 + 150 * rng.random(points), 1000 * rng.random(points))
    z = 80 + 6 * np.sin(x / 170) + 4 * np.cos(y / 90) + np.where(town, 25, 0.3) * rng.random(points)
    record = np.dtype([("x", "<i4"), ("y", "<i4"), ("z", "<i4"), ("intensity", "<u2"), ("flags", "u1"),
                       ("classification", "u1"), ("angle", "i1"), ("user", "u1"), ("source", "<u2"),
                       ("time", "<f8"), ("red", "<u2"), ("green", "<u2"), ("blue", "<u2")])
    records = np.zeros(points, record)
    records["x"], records["y"], records["z"] = np.rint(x / 0.01), np.rint(y / 0.01), np.rint(z / 0.01)
    records["intensity"] = rng.integers(0, 4096, points)
    records["flags"], records["classification"] = 0x09, np.where(town, 6, 2)
    records["red"] = np.where(town, 40000, 20000 + rng.integers(0, 8000, points))
    records["green"] = np.where(town, 38000, 30000 + rng.integers(0, 8000, points))
    records["blue"] = np.where(town, 36000, 15000 + rng.integers(0, 8000, points))
    header = np.zeros(1, np.dtype([
        ("signature", "S4"), ("source", "<u2"), ("encoding", "<u2"), ("guid", "S16"), ("major", "u1"),
        ("minor", "u1"), ("system", "S32"), ("software", "S32"), ("day", "<u2"), ("year", "<u2"),
        ("header_size", "<u2"), ("data_offset", "<u4"), ("vlrs", "<u4"), ("format", "u1"), ("record_length", "<u2"),
        ("points", "<u4"), ("by_return", "<u4", (5,)), ("scale", "<f8", (3,)), ("offset", "<f8", (3,)),
        ("bounds", "<f8", (6,))]))
    header["signature"], header["major"], header["minor"] = b"LASF", 1, 2
    header["software"], header["header_size"], header["data_offset"] = b"bench_python", 227, 227
    header["format"], header["record_length"], header["points"] = 3, 34, points
    header["scale"] = 0.01
    assert header.itemsize == 227 and record.itemsize == 34
    with open(path, "wb") as out:
        out.write(header.tobytes())
        out.write(records.tobytes())


FILES_CHILD = """
import sys, time, varo_tlx
start = time.perf_counter()
varo_tlx.convert_files(sys.argv[1], sys.argv[2])
print("SECONDS", time.perf_counter() - start)
"""


def bench_files(args, folder):
    source = folder / "survey.las"
    write_las(source, args.points)
    tool = Path(args.build) / "tlx"
    ours, theirs = [], []
    for run in range(args.runs):
        os.sync()
        ours.append(child(FILES_CHILD, source, folder / "module.tlx"))
        os.sync()
        theirs.append(timed([str(tool), "convert", str(source), "-o", str(folder / "tool.tlx"), "--quiet"])[0])
        if masked(folder / "module.tlx") != masked(folder / "tool.tlx"):
            raise SystemExit("files: the module's file differs from the tool's")
        (folder / "module.tlx").unlink()
        (folder / "tool.tlx").unlink()
    source.unlink()
    print(f"files: LAS 1.2 point format 3, {args.points:,} points, {args.points * 34 / 1e6:.0f} MB, "
          "files identical in every run")
    print(f"  tlx convert (the whole process)            {span(theirs)}")
    print(f"  varo_tlx.convert_files (the call)          {span(ours)}  x tool: {ratio(ours, theirs)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(HERE.parent / "build"))
    parser.add_argument("--folder", default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--points", type=int, default=20_000_000)
    parser.add_argument("--only", choices=("read", "convert", "files"), action="append")
    args = parser.parse_args()
    print(f"bench_python: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory(dir=args.folder) as work:
        for name in args.only or ("read", "convert", "files"):
            {"read": bench_read, "convert": bench_convert, "files": bench_files}[name](args, Path(work))


if __name__ == "__main__":
    main()
