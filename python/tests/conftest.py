"""Fixtures of the varo_tlx tests: the built tool, the shared point clouds, and
conversions in fresh processes.

The library's block shuffle draws from one random generator per process, which
goes on from job to job; a file is compared byte for byte with another only when
both were written by the first job of a fresh process.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

TOOL = os.environ.get("TLX_TOOL", "")
SHARED_DATA = Path(os.environ.get("TLX_SHARED_DATA", Path(__file__).resolve().parents[2].parent / "shared" / "data"))
IDENTIFIER = slice(4, 20)  # the file identifier's bytes, the one part two runs never share


@pytest.fixture
def tool():
    if not TOOL or not os.access(TOOL, os.X_OK):
        pytest.skip("the tlx tool is not built (TLX_TOOL)")
    return TOOL


@pytest.fixture
def shared_data():
    if not SHARED_DATA.is_dir():
        pytest.skip(f"the shared point clouds are not there ({SHARED_DATA})")
    return SHARED_DATA


def masked(path) -> bytes:
    """The file's bytes with its identifier zeroed."""
    data = bytearray(Path(path).read_bytes())
    data[IDENTIFIER] = bytes(IDENTIFIER.stop - IDENTIFIER.start)
    return bytes(data)


def run_python(code: str, *args, check=True, **kwargs) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (this one: Debian's) that imports the same varo_tlx."""
    result = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                            env=dict(os.environ), **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"the child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def run_tool(*args) -> subprocess.CompletedProcess:
    result = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"tlx {' '.join(map(str, args))} failed:\n{result.stderr}")
    return result


def write_ply(path, xyz, intensity=None, rgb=None):
    """A binary PLY file of the points, which the tool reads exactly: double positions,
    float intensity, uchar colour."""
    fields = [("x", "<f8"), ("y", "<f8"), ("z", "<f8")]
    header = ["ply", "format binary_little_endian 1.0", f"element vertex {len(xyz)}",
              "property double x", "property double y", "property double z"]
    if intensity is not None:
        fields.append(("intensity", "<f4"))
        header.append("property float intensity")
    if rgb is not None:
        fields += [("red", "u1"), ("green", "u1"), ("blue", "u1")]
        header += ["property uchar red", "property uchar green", "property uchar blue"]
    records = np.empty(len(xyz), fields)
    records["x"], records["y"], records["z"] = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    if intensity is not None:
        records["intensity"] = intensity
    if rgb is not None:
        records["red"], records["green"], records["blue"] = rgb[:, 0], rgb[:, 1], rgb[:, 2]
    with open(path, "wb") as out:
        out.write(("\n".join(header + ["end_header"]) + "\n").encode())
        out.write(records.tobytes())


def survey(points: int, seed: int = 7):
    """A cloud whose first-level boxes divide: a uniform part and a dense ball, with
    intensity and 8-bit colour."""
    rng = np.random.default_rng(seed)
    uniform = rng.uniform(-50.0, 150.0, (points - points // 2, 3))
    ball = rng.normal(20.0, 2.0, (points // 2, 3))
    xyz = np.concatenate([uniform, ball]) + np.array([512000.0, 5400000.0, 300.0])
    intensity = rng.integers(0, 65536, points).astype(np.float32)
    rgb = rng.integers(0, 256, (points, 3), dtype=np.uint8)
    return xyz, intensity, rgb


def folder_listing(folder) -> list:
    return sorted(p.name for p in Path(folder).iterdir())
