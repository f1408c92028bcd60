"""varo_tlx.open: a Tlx file's header, table of contents and records in numpy."""

import json
import re
import sys
import threading

import numpy as np
import pytest

import varo_tlx
from conftest import run_tool, survey, write_ply

POINTS = 30_000
RECORD_SIZES = {0: 12, 1: 16, 2: 24, 3: 28}


@pytest.fixture(scope="module")
def clouds(tmp_path_factory):
    """A written file of every cloud type, with the points that went in."""
    folder = tmp_path_factory.mktemp("clouds")
    xyz, intensity, rgb = survey(POINTS)
    files = {}
    for cloud_type in range(4):
        path = folder / f"type{cloud_type}.tlx"
        varo_tlx.convert(path, xyz, intensity if cloud_type in (1, 3) else None,
                         rgb if cloud_type in (2, 3) else None)
        files[cloud_type] = path
    return files, (xyz, intensity, rgb)


@pytest.mark.parametrize("cloud_type", range(4))
def test_the_header_is_what_tlx_info_says(clouds, tool, cloud_type):
    path = clouds[0][cloud_type]
    info = json.loads(run_tool("info", path, "--json").stdout)
    with varo_tlx.open(path) as tlx:
        assert (tlx.cloud_type, tlx.points, len(tlx), tlx.version) == (cloud_type, info["points"], info["blocks"], 10)
        assert str(tlx.identifier) == info["identifier"]
        assert tlx.box == (tuple(info["min"]), tuple(info["max"]))
        assert tlx.translation == tuple(-value for value in info["min"])


@pytest.mark.parametrize("cloud_type", range(4))
def test_the_table_of_contents_places_every_block(clouds, cloud_type):
    with varo_tlx.open(clouds[0][cloud_type]) as tlx:
        blocks = tlx.blocks
        assert blocks.dtype == varo_tlx.BLOCK_DTYPE and int(blocks["points"].sum()) == tlx.points
        ends = blocks["offset"] + blocks["points"] * RECORD_SIZES[cloud_type]
        assert blocks["offset"][0] == 4328 and (blocks["offset"][1:] == ends[:-1]).all()
        for k, block in enumerate(blocks):
            stored = tlx.read(k, frame="stored")
            assert len(stored) == block["points"]
            # Within the box, to single precision (points on its far faces included).
            low, high = block["min"], block["min"] + block["size"]
            slack = 1e-6 * np.maximum(np.abs(high), 1.0)
            for axis, name in enumerate("xyz"):
                assert low[axis] - slack[axis] <= stored[name].min()
                assert stored[name].max() <= high[axis] + slack[axis]


@pytest.mark.parametrize("cloud_type", range(4))
def test_the_host_frame_is_the_stored_one_minus_the_translation(clouds, cloud_type):
    with varo_tlx.open(clouds[0][cloud_type]) as tlx:
        stored, host = tlx.read(0, frame="stored"), tlx.read(0)
        assert host.dtype.names == stored.dtype.names
        assert tlx.dtype("stored").itemsize == RECORD_SIZES[cloud_type]
        for axis, name in enumerate("xyz"):
            np.testing.assert_array_equal(host[name], stored[name].astype(np.float64) - tlx.translation[axis])
        for name in host.dtype.names[3:]:
            np.testing.assert_array_equal(host[name], stored[name])


def test_all_blocks_hold_the_points_that_went_in(clouds):
    _, intensity, rgb = clouds[1]
    with varo_tlx.open(clouds[0][3]) as tlx:
        back = np.concatenate(list(tlx))
    assert sorted(back["intensity"].tolist()) == sorted(intensity.tolist())
    assert sorted(back["red"].tolist()) == sorted(rgb[:, 0].astype(np.float32).tolist())


SLICES = [(0, None), (5, 17), (-10, None), (3, -3), (100, 50), (0, 10 ** 9), (-10 ** 9, 4)]


@pytest.mark.parametrize("start, stop", SLICES)
def test_ranges_count_like_slices(clouds, start, stop):
    with varo_tlx.open(clouds[0][3]) as tlx:
        whole = tlx.read(2)
        np.testing.assert_array_equal(tlx.read(2, start, stop), whole[start:stop])


def test_a_read_fills_a_given_array(clouds):
    with varo_tlx.open(clouds[0][1]) as tlx:
        out = np.zeros(50, tlx.dtype("stored"))
        filled = tlx.read(1, 10, 30, frame="stored", out=out)
        assert filled.base is out or filled.base is out.base
        np.testing.assert_array_equal(out[:20], tlx.read(1, 10, 30, frame="stored"))
        assert (out[20:]["x"] == 0).all()
        with pytest.raises(TypeError):
            tlx.read(1, 0, 30, frame="stored", out=np.zeros(50, tlx.dtype("host")))
        with pytest.raises(ValueError):
            tlx.read(1, 0, 30, out=np.zeros(10, tlx.dtype("host")))


@pytest.mark.parametrize("wanted", [0, 1, 1000, POINTS // 3, POINTS, 10 * POINTS, sys.maxsize, 10**30, float("inf")])
def test_a_sample_takes_every_blocks_prefix_in_proportion(clouds, wanted):
    with varo_tlx.open(clouds[0][3]) as tlx:
        sample = tlx.sample(wanted)
        shares = np.minimum(np.rint(tlx.blocks["points"] * (wanted / tlx.points)), tlx.blocks["points"])
        assert len(sample) == int(shares.sum())
        assert abs(len(sample) - min(wanted, tlx.points)) <= len(tlx)
        prefixes = [tlx.read(k, 0, int(share)) for k, share in enumerate(shares)]
        np.testing.assert_array_equal(sample, np.concatenate(prefixes))


def test_threads_reading_one_file_get_what_one_thread_gets(clouds):
    with varo_tlx.open(clouds[0][3]) as tlx:
        expected = [tlx.read(k) for k in range(len(tlx))]
        results = {}

        def read_all(worker):
            results[worker] = [tlx.read(k) for k in reversed(range(len(tlx)))][::-1]

        threads = [threading.Thread(target=read_all, args=(worker,)) for worker in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for blocks in results.values():
        for got, want in zip(blocks, expected):
            np.testing.assert_array_equal(got, want)


def damaged_files(folder, good):
    data = good.read_bytes()
    write_ply(folder / "scan.ply", np.ones((3, 3)))
    (folder / "cut.tlx").write_bytes(data[: len(data) // 2])
    (folder / "empty.tlx").write_bytes(b"")
    return [folder / "missing.tlx", folder / "scan.ply", folder / "cut.tlx", folder / "empty.tlx"]


def test_a_damaged_or_foreign_file_is_refused_with_the_readers_reason(clouds, tmp_path):
    for path in damaged_files(tmp_path, clouds[0][0]):
        with pytest.raises(varo_tlx.Error, match=path.name):
            varo_tlx.open(path)


FOREIGN_FILES = [
    ("scan.las", b"LASF" + bytes(400), "a LAS file"),
    ("scan.ply", b"ply\nformat ascii 1.0\nelement vertex 0\nend_header\n", "a PLY file"),
    ("view.png", b"\x89PNG\r\n\x1a\n" + bytes(100), "a PNG picture"),
    ("empty.tlx", b"", "empty"),
]


@pytest.mark.parametrize("name, content, kind", FOREIGN_FILES, ids=[name for name, _, _ in FOREIGN_FILES])
def test_a_file_of_another_kind_is_named_for_what_it_is(tmp_path, name, content, kind):
    (tmp_path / name).write_bytes(content)
    with pytest.raises(varo_tlx.Error, match=re.escape(f"'{tmp_path / name}' is not a Tlx file: it is {kind}")):
        varo_tlx.open(tmp_path / name)


def test_wrong_requests_are_refused(clouds):
    tlx = varo_tlx.open(clouds[0][0])
    with pytest.raises(IndexError):
        tlx.read(len(tlx))
    with pytest.raises(IndexError):
        tlx.read(-1)
    with pytest.raises(ValueError, match="frame"):
        tlx.read(0, frame="world")
    tlx.close()
    assert tlx.closed
    with pytest.raises(varo_tlx.Error, match="closed"):
        tlx.read(0)
