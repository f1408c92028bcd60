"""What the tests of the tiles share: small point files, the groups of the sample
files, the checks of a finished folder of tiles."""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np

import varo_tlx
from conftest import masked, run_tool, write_ply

REPOSITORY = Path(__file__).resolve().parents[2]
SCHEMA = json.loads((REPOSITORY / "docs" / "catalog.schema.json").read_text())

# Eight groups of the sample files: every reader, and groups of several files.
SAMPLE_GROUPS = {
    "autzen": ["autzen_trim.las"],
    "sample": ["sample_c.las"],
    "laz": ["simple.laz", "simple.copc.laz"],
    "lone-star": ["lone-star.laz"],
    "mug": ["table_scene_mug_stereo_textured.pcd"],
    "turtle-room": ["cturtle.pcd", "room_scan1.pcd"],
    "ankylosaurus": ["ankylosaurus_mesh.ply"],
    "e57": ["A4.e57", "A_B.e57"],
}


def sample_groups(shared_data) -> dict:
    return {name: [str(shared_data / file) for file in files] for name, files in SAMPLE_GROUPS.items()}


def cloud_file(path, points: int, seed: int, offset=(0.0, 0.0, 0.0)) -> str:
    """A binary PLY of points with intensity and colour in a 100 m cube at offset."""
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0.0, 100.0, (points, 3)) + np.asarray(offset)
    write_ply(path, xyz, rng.uniform(0, 65535, points).astype(np.float32), rng.integers(0, 256, (points, 3)))
    return str(path)


def truncated_copy(source, path) -> str:
    data = Path(source).read_bytes()
    Path(path).write_bytes(data[: len(data) * 2 // 3])
    return str(path)


def las_file(path, box, points) -> str:
    """A LAS 1.2 file of point format 0 whose header declares box ((min), (max))
    and that holds points (N, 3), at millimetre steps."""
    points = np.asarray(points, dtype=np.float64)
    scale = 0.001
    header = bytearray(227)
    header[0:4] = b"LASF"
    header[24:26] = bytes([1, 2])
    struct.pack_into("<HIIBHI", header, 94, 227, 227, 0, 0, 20, len(points))
    struct.pack_into("<3d3d", header, 131, scale, scale, scale, 0.0, 0.0, 0.0)
    (low, high) = box
    struct.pack_into("<6d", header, 179, high[0], low[0], high[1], low[1], high[2], low[2])
    records = np.zeros(len(points), [("xyz", "<i4", 3), ("rest", "V8")])
    records["xyz"] = np.rint(points / scale).astype(np.int32)
    Path(path).write_bytes(bytes(header) + records.tobytes())
    return str(path)


def run_tiles(*args, check_status=None) -> subprocess.CompletedProcess:
    """`python3 -m varo_tlx tiles ARGS` in a fresh interpreter (this one: Debian's)."""
    result = subprocess.run([sys.executable, "-m", "varo_tlx", "tiles", *map(str, args)], capture_output=True,
                            text=True, env=dict(os.environ))
    if check_status is not None:
        assert result.returncode == check_status, result.stderr
    return result


def listing(folder) -> list:
    return sorted(os.listdir(folder))


def assert_tiles_are_those_of_tlx_convert(tmp_path, out_dir, groups):
    """Every group's tile is the file `tlx convert` writes of its inputs, the
    identifier apart; the catalog lists them in order, as they are."""
    catalog = varo_tlx.open_catalog(out_dir)
    assert [entry.name for entry in catalog] == list(groups)
    for entry in catalog:
        reference = tmp_path / f"reference-{entry.name}.tlx"
        run_tool("convert", *groups[entry.name], "-o", reference, "--quiet")
        assert masked(entry.file) == masked(reference), entry.name
        assert entry.inputs == tuple(os.path.abspath(path) for path in groups[entry.name])
        with varo_tlx.open(entry.file) as tlx:
            assert (entry.points, entry.blocks, entry.cloud_type) == (tlx.points, len(tlx), tlx.cloud_type)
            assert (entry.identifier, entry.box) == (tlx.identifier, tlx.box)
        assert entry.bytes == os.path.getsize(entry.file)
