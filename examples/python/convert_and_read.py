#!/usr/bin/python3
"""Writes a Tlx file from numpy arrays with varo_tlx, reads it back and checks it.

    /usr/bin/python3 convert_and_read.py [FOLDER]

A scanned-looking cloud (a ground plane and a tree-like cluster, with intensity
and 8-bit colour) goes in; the file's header, its blocks and a uniform sample
come out, and every point is found again in the host's coordinates.
"""

import sys
from pathlib import Path

import numpy as np

import varo_tlx


def make_cloud(points: int, seed: int = 2024):
    rng = np.random.default_rng(seed)
    ground = np.column_stack([rng.uniform(0, 80, points // 2), rng.uniform(0, 60, points // 2),
                              rng.normal(0, 0.05, points // 2)])
    crown = rng.normal([40, 30, 12], [3, 3, 4], (points - points // 2, 3))
    xyz = np.concatenate([ground, crown]) + [468000.0, 5436000.0, 210.0]  # UTM-like coordinates
    intensity = rng.integers(0, 65536, points).astype(np.float32)
    rgb = np.where(xyz[:, 2:3] > 211.0, [40, 140, 40], [120, 100, 70]).astype(np.uint8)
    return xyz, intensity, rgb


def main(folder: Path) -> int:
    folder.mkdir(parents=True, exist_ok=True)
    xyz, intensity, rgb = make_cloud(400_000)
    phases = []
    result = varo_tlx.convert(folder / "tree.tlx", xyz, intensity, rgb,
                              progress=lambda phase, fraction: phases.append(phase))
    print(f"wrote {result.path}: {result.points} points in {result.blocks} blocks, {result.seconds:.2f} s")

    with varo_tlx.open(result.path) as tlx:
        print(f"cloud type {tlx.cloud_type}, {tlx.points} points, identifier {tlx.identifier}")
        print(f"box {tlx.box[0]} .. {tlx.box[1]}")
        for k, block in enumerate(tlx.blocks[:3]):
            print(f"block {k}: {block['points']} points at byte {block['offset']}, box from {block['min']}")
        preview = tlx.sample(10_000)
        print(f"a sample of {len(preview)} points, mean height {preview['z'].mean():.2f}")
        back = np.concatenate(list(tlx))  # every block, host coordinates

    if len(back) != len(xyz) or sorted(back["intensity"]) != sorted(intensity):
        print("the points read back are not those written", file=sys.stderr)
        return 1
    largest = np.abs(np.sort(back["x"]) - np.sort(xyz[:, 0])).max()
    print(f"all {len(back)} points read back; largest change of x {largest:.2e} (single precision)")
    return 0 if largest < 1e-4 and phases[-1] == "writing blocks" else 1


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else "varo-tlx-example")))
