"""The reader written from docs/tlx-format.md against the library's reader on
every file the tests make, the page's dump against the file it shows, and a
host of array mode written in Python with ctypes."""

import os
import re
import struct

import numpy as np
import pytest

import tlxformat
import tlxlib

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
FOUR_POINTS = os.path.join(SOURCE, "tests", "data", "four-points.tlx")


def cloud(cloud_type, count, minimum, maximum, seed):
    """count host records spread over the box, attributes in 0 to 255."""
    rng = np.random.default_rng(seed)
    points = np.zeros(count, dtype=tlxlib.host_dtype(cloud_type))
    for axis, name in enumerate("XYZ"):
        points[name] = rng.uniform(minimum[axis], maximum[axis], count)
    for name in tlxlib.ATTRIBUTES[cloud_type]:
        points[name] = rng.uniform(0, 255, count).astype(np.float32)
    return points


def convert(tmp_path, name, cloud_type, points, minimum, maximum, batch=5000, answer=None):
    output = str(tmp_path / name)
    host = tlxlib.ArrayHost(points, batch, answer)
    code, error = host.convert(output, str(tmp_path), cloud_type, minimum, maximum)
    assert code == 8, error
    return output, host


JOBS = {
    # name: cloud type, points, box, batch
    "positions": (0, 9000, (-5.0, -5.0, -1.0), (5.0, 5.0, 1.0), 4000),
    "intensity-far-from-origin": (1, 7000, (651000.5, 5400000.25, 210.0), (651400.5, 5400300.25, 260.0), 999),
    "colour": (2, 6000, (0.0, 0.0, 0.0), (3.0, 2.0, 1.0), 6000),
    "intensity-and-colour": (3, 8000, (-100.0, 20.0, -3.0), (-60.0, 80.0, 9.0), 1),
    "empty": (1, 0, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), 10),
    # One box of more than 1,250,000 points is cut again: blocks of a second level.
    "divided": (0, 1_400_000, (0.0, 0.0, 0.0), (64.0, 64.0, 64.0), 200_000),
}


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    folder = tmp_path_factory.mktemp("samples")
    made = {"four-points": (FOUR_POINTS, None)}
    for name, (cloud_type, count, low, high, batch) in JOBS.items():
        points = cloud(cloud_type, count, low, high, seed=len(made))
        if name == "divided":  # crowd one corner so that its octant is cut again
            for axis in "XYZ":
                points[axis][: count * 95 // 100] *= 0.4
        path, _ = convert(folder, name + ".tlx", cloud_type, points, low, high, batch)
        made[name] = (path, points)
    return made


SAMPLE_NAMES = ["four-points"] + list(JOBS)


@pytest.mark.parametrize("name", SAMPLE_NAMES)
def test_the_page_reader_and_the_library_read_the_same(samples, name):
    path, _ = samples[name]
    page = tlxformat.TlxFile(path)
    with tlxlib.Reader(path) as library:
        info = library.info()
        assert info.FileVersion == page.version == 10
        assert info.CloudType == page.cloud_type
        assert info.RecordSize == page.record.itemsize
        assert info.PointCount == page.total_points
        assert info.BlockCount == page.blocks
        assert bytes(info.Identifier) == page.identifier
        translation = (info.Translation.X, info.Translation.Y, info.Translation.Z)
        assert translation == tuple(page.translation)
        assert (info.MinPoint.X, info.MinPoint.Y, info.MinPoint.Z) == tuple(page.min_stored - page.translation)
        assert (info.MaxPoint.X, info.MaxPoint.Y, info.MaxPoint.Z) == tuple(page.max_stored - page.translation)
        for k in range(page.blocks):
            entry, block = page.toc[k], library.block(k)
            assert block.FileOffset == entry["seek"] and block.PointCount == entry["count"]
            assert (block.BoxMin.X, block.BoxMin.Y, block.BoxMin.Z) == tuple(entry["start"])
            assert (block.BoxSize.X, block.BoxSize.Y, block.BoxSize.Z) == tuple(entry["dim"].astype(np.float64))
            count = int(entry["count"])
            records = library.records(k, 0, count, page.record.itemsize)
            assert records.tobytes() == page.stored(k).tobytes()
            points = library.points(k, 0, count, page.cloud_type)
            expected = page.host(k)
            for ours, theirs in zip(expected.dtype.names, points.dtype.names):
                np.testing.assert_array_equal(points[theirs], expected[ours])
            # A range inside the block: the same records, the same points.
            first, stop = count // 3, count // 3 + count // 2
            assert library.records(k, first, stop - first, page.record.itemsize).tobytes() == \
                page.stored(k, first, stop).tobytes()


@pytest.mark.parametrize("name", [n for n in JOBS])
def test_every_point_the_host_gave_is_in_the_file_once(samples, name):
    path, points = samples[name]
    page = tlxformat.TlxFile(path)
    assert page.total_points == len(points)
    stored = [page.stored(k) for k in range(page.blocks)]
    stored = np.concatenate(stored) if stored else np.zeros(0, dtype=page.record)
    expected = np.zeros(len(points), dtype=page.record)
    for axis, name_ in enumerate("xyz"):  # translated in double, then narrowed
        expected[name_] = (points["XYZ"[axis]] + page.translation[axis]).astype(np.float32)
    for attribute in page.record.names[3:]:
        expected[attribute] = points[attribute.upper()]
    key = lambda records: np.sort(records.view(np.dtype((np.void, page.record.itemsize))))
    assert np.array_equal(key(stored), key(expected))


def test_a_divided_box_gives_blocks_of_a_second_level(samples):
    page = tlxformat.TlxFile(samples["divided"][0])
    assert page.blocks > 8
    assert page.toc["count"].max() <= tlxformat.MOST_POINTS_PER_BLOCK
    first_level = page.max_stored / 2
    assert np.any(np.all(page.toc["dim"] < first_level.astype(np.float32), axis=1))


def dump_rows(markdown):
    block = re.search(r"```hexdump\n(.*?)```", markdown, re.S).group(1)
    for line in block.splitlines():
        if line.strip() == "...":
            continue
        offset, *values = line.split()
        yield int(offset, 16), bytes(int(v, 16) for v in values)


def test_the_pages_dump_is_the_file_it_shows():
    with open(os.path.join(SOURCE, "docs", "tlx-format.md"), encoding="utf-8") as page:
        rows = list(dump_rows(page.read()))
    with open(FOUR_POINTS, "rb") as f:
        data = f.read()
    shown = bytearray(len(data))
    for offset, values in rows:
        assert data[offset:offset + len(values)] == values, "row %08x" % offset
        shown[offset:offset + len(values)] = values
    assert bytes(shown) == data, "a byte that is not zero is missing from the dump"
    assert rows[-1][0] + len(rows[-1][1]) == len(data) == 4695


def test_the_pages_example_points_restore_to_the_host_points():
    page = tlxformat.TlxFile(FOUR_POINTS)
    restored = np.concatenate([page.host(k) for k in range(page.blocks)])
    rows = sorted(tuple(float(p[n]) for n in ("x", "y", "z", "i")) for p in restored)
    assert rows == sorted([(1001.5, 2000.25, 10.0, 17.0), (1001.0, 2000.5, 10.5, 0.25),
                           (1002.0, 2001.0, 11.0, 42.0), (1003.0, 2003.5, 12.0, 200.5)])
    assert list(page.toc["count"]) == [2, 1, 1]


DAMAGES = {
    "truncated": lambda b: b[:4000],
    "unfinished": lambda b: b[:4193] + bytes(8) + b[4201:],
    "version": lambda b: struct.pack("<I", 9) + b[4:],
    "cloud-type": lambda b: b[:28] + bytes([7]) + b[29:],
    "trailing-byte": lambda b: b + b"\0",
    "point-total": lambda b: b[:20] + struct.pack("<Q", 5) + b[28:],
    "nan-translation": lambda b: b[:77] + struct.pack("<d", float("nan")) + b[85:],
    "second-block-moved": lambda b: b[:4575] + struct.pack("<Q", 4361) + b[4583:],
}


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_both_readers_refuse_the_same_damage(tmp_path, damage):
    with open(FOUR_POINTS, "rb") as f:
        data = DAMAGES[damage](f.read())
    path = tmp_path / "damaged.tlx"
    path.write_bytes(data)
    with pytest.raises(tlxformat.DamagedFile):
        tlxformat.TlxFile(str(path))
    with pytest.raises(tlxlib.ReaderError, match="damaged.tlx"):
        tlxlib.Reader(str(path))


def test_a_python_host_in_array_mode_gets_the_codes_and_the_file_of_a_job(tmp_path):
    points = cloud(3, 3000, (1.0, 2.0, 3.0), (4.0, 5.0, 6.0), seed=9)
    # The second batch is refused at code 3: its points are left out, the rest kept.
    refuse_second = lambda code, occurrence: 0 if code == 9 or (code == 3 and occurrence == 1) else 1
    path, host = convert(tmp_path, "refused.tlx", 3, points, (1.0, 2.0, 3.0), (4.0, 5.0, 6.0), batch=1000,
                         answer=refuse_second)
    assert host.codes[:8] == [0, 1, 2, 3, 2, 3, 2, 3] and host.codes[8:10] == [4, 5] and host.codes[-2:] == [7, 8]
    page = tlxformat.TlxFile(path)
    assert page.total_points == 2000
    kept = np.concatenate([page.stored(k) for k in range(page.blocks)])
    expected_x = np.concatenate([points["X"][:1000], points["X"][2000:]]) + page.translation[0]
    np.testing.assert_array_equal(np.sort(kept["x"]), np.sort(expected_x.astype(np.float32)))
