"""varo_tlx.convert_tiles without a cluster, group_files, the catalog and its schema,
and the command line `python3 -m varo_tlx tiles` on this machine."""

import copy
import json
import os
import re
import signal
import subprocess
import sys
import urllib.request

import numpy as np
import pytest

import varo_tlx
from varo_tlx._tile_job import WORK_FOLDER
from conftest import masked, run_tool, write_ply
from tiles_fixtures import (SCHEMA, assert_tiles_are_those_of_tlx_convert, cloud_file, las_file, listing, run_tiles,
                            sample_groups, truncated_copy)

jsonschema = pytest.importorskip("jsonschema")


def test_groups_one_after_the_other_are_the_files_tlx_convert_writes(tmp_path, tool, shared_data):
    groups = sample_groups(shared_data)
    out = tmp_path / "tiles"
    result = varo_tlx.convert_tiles(groups, out)
    assert result.failed == {} and len(result.files) == len(groups)
    assert_tiles_are_those_of_tlx_convert(tmp_path, out, groups)
    assert listing(out) == sorted([f"{name}.tlx" for name in groups] + ["catalog.json"])
    # Only the group whose files differ in attributes has a warning.
    assert list(result.warnings) == ["turtle-room"]


def test_progress_tells_each_groups_phases_in_order(tmp_path):
    groups = {name: [cloud_file(tmp_path / f"{name}.ply", 5_000, seed)] for seed, name in enumerate("ab")}
    seen = []
    varo_tlx.convert_tiles(groups, tmp_path / "out", progress=lambda name, phase, fraction: seen.append((name, phase)))
    assert list(dict.fromkeys(seen)) == [(name, phase) for name in "ab"
                                         for phase in ("reading", "intake", "writing blocks")]


class Stop(Exception):
    pass


def raise_stop(name, phase, fraction):
    raise Stop()


@pytest.mark.parametrize("progress, error", [(lambda name, phase, fraction: False, varo_tlx.Cancelled),
                                             (lambda name, phase, fraction: np.False_, varo_tlx.Cancelled),
                                             (lambda name, phase, fraction: 0, varo_tlx.Cancelled),
                                             (raise_stop, Stop)],
                         ids=["returns False", "returns np.False_", "returns 0", "raises"])
def test_progress_stops_the_run_and_no_catalog_is_written(tmp_path, progress, error):
    groups = {name: [cloud_file(tmp_path / f"{name}.ply", 20_000, seed)] for seed, name in enumerate("abc")}
    out = tmp_path / "out"
    out.mkdir()
    (out / "catalog.json").write_text("the old catalog")
    with pytest.raises(error):
        varo_tlx.convert_tiles(groups, out, progress=progress)
    # The first group may have ended before it was told; the others never started.
    assert set(listing(out)) - {"a.tlx"} == {"catalog.json"}
    assert (out / "catalog.json").read_text() == "the old catalog"


def test_what_a_killed_conversion_left_is_removed_and_told(tmp_path):
    """A conversion killed outright (its machine lost) leaves its temporary
    output, buffers and lock, which no live process holds any more."""
    out, temp = tmp_path / "out", tmp_path / "temp"
    for folder in (out, temp):
        folder.mkdir()
        for name in (".tlx-Ab12Cd.lock", ".tlx-Ab12Cd.part", ".tlx-Ab12Cd.tlxbuf", ".tlx-Ab12Cd_3.tlxbuf"):
            (folder / name).write_bytes(b"left by a killed run")
    (out / WORK_FOLDER).mkdir()
    (out / WORK_FOLDER / "a.lock").write_bytes(b"")
    source = cloud_file(tmp_path / "a.ply", 1_000, 1)
    result = varo_tlx.convert_tiles({"a": [source]}, out, temp=temp)
    assert result.failed == {}
    assert listing(out) == ["a.tlx", "catalog.json"] and listing(temp) == []
    (told,) = result.warnings["a"]
    assert told == f"removed 8 temporary files (0.1 kB) that interrupted runs left in '{out}' and '{temp}'"


def test_a_damaged_or_missing_file_fails_its_group_alone(tmp_path):
    good = {name: [cloud_file(tmp_path / f"{name}.ply", 3_000, seed)] for seed, name in enumerate("ab")}
    groups = dict(good, damaged=[truncated_copy(good["a"][0], tmp_path / "damaged.ply")],
                  missing=[str(tmp_path / "missing.las")])
    out = tmp_path / "out"
    result = varo_tlx.convert_tiles(groups, out)
    assert [entry.name for entry in result.files] == ["a", "b"]
    assert sorted(result.failed) == ["damaged", "missing"]
    assert "damaged.ply" in result.failed["damaged"] and "missing.las" in result.failed["missing"]
    assert varo_tlx.open_catalog(out).failed == result.failed
    assert listing(out) == ["a.tlx", "b.tlx", "catalog.json"]


@pytest.mark.parametrize("groups, error", [
    ({"": ["x.ply"]}, "not a file name"),
    ({"a/b": ["x.ply"]}, "not a file name"),
    ({".hidden": ["x.ply"]}, "not a file name"),
    ({"a": []}, "no input"),
])
def test_group_names_must_be_file_names(tmp_path, groups, error):
    with pytest.raises(ValueError, match=error):
        varo_tlx.convert_tiles(groups, tmp_path / "out")
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------- groups

def test_one_group_per_file_names_them_by_the_file(tmp_path):
    (tmp_path / "one").mkdir(), (tmp_path / "two").mkdir()
    a = cloud_file(tmp_path / "one" / "scan.ply", 10, 1)
    b = cloud_file(tmp_path / "two" / "scan.ply", 10, 2)
    c = cloud_file(tmp_path / "two" / "other.ply", 10, 3)
    # A folder stands for its point files in name order.
    assert varo_tlx.group_files([a, tmp_path / "two"]) == {"scan": [a], "other": [c], "scan-2": [b]}


def test_the_grid_groups_by_the_centre_of_each_files_box(tmp_path):
    east = cloud_file(tmp_path / "east.ply", 200, 1, offset=(1010.0, 0.0, 0.0))   # centre about (1060, 50)
    west = cloud_file(tmp_path / "west.ply", 200, 2, offset=(-190.0, 10.0, 0.0))  # about (-140, 60)
    # The header's box decides, not the points: the header is all that is read.
    declared = las_file(tmp_path / "declared.las", ((1500.0, 1500.0, 0.0), (1600.0, 1700.0, 5.0)),
                        [[10.0, 10.0, 1.0], [20.0, 20.0, 2.0]])
    both = cloud_file(tmp_path / "both.ply", 200, 3, offset=(1200.0, 100.0, 0.0))  # about (1250, 150)
    damaged = truncated_copy(declared, tmp_path / "damaged.las")
    groups = varo_tlx.group_files([east, west, declared, both, damaged], grid=1000.0)
    assert groups == {"tile_-1_0": [west], "tile_1_0": [east, both], "tile_1_1": [declared], "damaged": [damaged]}


@pytest.mark.parametrize("grid", [0, -5.0, float("nan"), float("inf")])
def test_the_grid_needs_a_cell_size_above_0(tmp_path, grid):
    with pytest.raises(ValueError, match="cell size"):
        varo_tlx.group_files([cloud_file(tmp_path / "a.ply", 10, 1)], grid=grid)


def point_file(path, xyz) -> str:
    write_ply(path, np.asarray(xyz, dtype=np.float64))
    return str(path)


def far_apart_files(folder):
    """Two files 3 km apart in x, a survey's coordinates, and a single point."""
    return {"pair": [cloud_file(folder / "west.ply", 100, 1, offset=(511000.0, 5400000.0, 0.0)),
                     cloud_file(folder / "east.ply", 100, 2, offset=(514000.0, 5400000.0, 0.0))],
            "point": [point_file(folder / "point.ply", [[511000.0, 5400000.0, 3.0]])]}


# --grid 1e-300 made tile names of hundreds of digits, which failed as "File
# name too long": a grid finer than a tiling can be is refused with the numbers.
@pytest.mark.parametrize("files, grid, words", [
    ("pair", 1e-300, "a grid of 1e-300 makes 3.1e+303 cells along x over the inputs' boxes (x from 511,001 to "
                     "514,099), more than the 1,000,000 a grid may have per axis; choose a cell size of at least 0.0031"),
    ("pair", 0.001, "a grid of 0.001 makes 3,098,"),
    ("point", 1e-12, "a grid of 1e-12 numbers the cells along x up to 5.11e+17 at the inputs' coordinates (x reaches "
                     "511,000), beyond 1e+15"),
])
def test_a_grid_finer_than_a_tiling_is_refused_with_its_numbers(tmp_path, files, grid, words):
    with pytest.raises(ValueError) as refusal:
        varo_tlx.group_files(far_apart_files(tmp_path)[files], grid=grid)
    assert words in str(refusal.value)


def test_a_grid_within_the_bounds_makes_its_tiles(tmp_path):
    west, east = far_apart_files(tmp_path)["pair"]
    groups = varo_tlx.group_files([west, east], grid=0.004)  # 774,579 cells along x
    assert [paths for paths in groups.values()] == [[west], [east]]
    assert all(len(name) < 40 for name in groups)


# ---------------------------------------------------------------- the catalog

@pytest.fixture(scope="module")
def written_catalog(tmp_path_factory):
    folder = tmp_path_factory.mktemp("catalog")
    groups = {name: [cloud_file(folder / f"{name}.ply", 2_000, seed, offset=(seed * 100.0, 0.0, 0.0))]
              for seed, name in enumerate(["west", "east"])}
    groups["broken"] = [str(folder / "absent.ply")]
    result = varo_tlx.convert_tiles(groups, folder / "out")
    return result, json.loads((folder / "out" / "catalog.json").read_text())


def test_the_schema_is_a_valid_schema_and_the_catalog_follows_it(written_catalog):
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    _, document = written_catalog
    jsonschema.Draft202012Validator(SCHEMA).validate(document)
    assert [entry["name"] for entry in document["files"]] == ["west", "east"]
    assert [entry["name"] for entry in document["failed"]] == ["broken"]


def test_the_catalog_reads_back_as_written(written_catalog, tool):
    result, _ = written_catalog
    catalog = varo_tlx.open_catalog(result.catalog)
    assert catalog.files == result.files and catalog.failed == result.failed
    assert catalog.points == catalog["west"].points + catalog["east"].points == 4_000
    west, east = catalog["west"].box, catalog["east"].box
    assert catalog.box == (tuple(map(min, west[0], east[0])), tuple(map(max, west[1], east[1])))
    assert catalog.box[0][0] == west[0][0] and catalog.box[1][0] == east[1][0]
    info = json.loads(run_tool("info", catalog["east"].file, "--json").stdout)
    assert str(catalog["east"].identifier) == info["identifier"]
    assert catalog["east"].box == (tuple(info["min"]), tuple(info["max"]))
    with catalog.open("east") as tlx:
        assert tlx.points == catalog["east"].points


def without(key):
    return lambda entry: entry.pop(key)


def setting(key, value):
    return lambda entry: entry.__setitem__(key, value)


# Catalogs that break the layout: the schema and open_catalog both refuse them.
BROKEN_ENTRIES = [
    ("no identifier", without("identifier"), "lacks identifier"),
    ("negative points", setting("points", -1), "points"),
    ("fractional blocks", setting("blocks", 2.5), "blocks"),
    ("cloud type 4", setting("cloud_type", 4), "cloud type"),
    ("a path for a file", setting("file", "../elsewhere.tlx"), "beside the catalog"),
    ("a file that is not .tlx", setting("file", "east.las"), "beside the catalog"),
    ("a box of two numbers", setting("box", {"min": [0, 0], "max": [1, 1, 1]}), "three numbers"),
    ("an identifier that is no UUID", setting("identifier", "east"), "identifier"),
    ("an unknown field", setting("colour", "red"), "unknown field"),
    ("inputs that are not a list", setting("inputs", "east.ply"), "inputs"),
]


@pytest.mark.parametrize("alter, text", [case[1:] for case in BROKEN_ENTRIES], ids=[case[0] for case in BROKEN_ENTRIES])
def test_a_broken_entry_is_refused_by_the_schema_and_by_open_catalog(tmp_path, written_catalog, alter, text):
    _, document = written_catalog
    broken = copy.deepcopy(document)
    alter(broken["files"][1])
    assert not jsonschema.Draft202012Validator(SCHEMA).is_valid(broken)
    (tmp_path / "catalog.json").write_text(json.dumps(broken))
    with pytest.raises(varo_tlx.Error, match=text):
        varo_tlx.open_catalog(tmp_path)


@pytest.mark.parametrize("content, text", [
    ('{"format": "varo-tlx-catalog", "version": 2, "files": [], "failed": []}', "version 2"),
    ('{"format": "something else", "version": 1, "files": [], "failed": []}', "format"),
    ('{"format": "varo-tlx-catalog", "version": 1, "files": []', "is not a catalog"),
    ('{"format": "varo-tlx-catalog", "version": 1, "files": [], "failed": [], "box": NaN}', "NaN"),
])
def test_a_catalog_of_another_kind_is_refused(tmp_path, content, text):
    (tmp_path / "catalog.json").write_text(content)
    with pytest.raises(varo_tlx.Error, match=text):
        varo_tlx.open_catalog(tmp_path / "catalog.json")


def test_a_box_whose_min_is_above_its_max_is_refused(tmp_path, written_catalog):
    """What the schema cannot say, open_catalog checks."""
    _, document = written_catalog
    broken = copy.deepcopy(document)
    box = broken["files"][0]["box"]
    box["min"], box["max"] = box["max"], box["min"]
    (tmp_path / "catalog.json").write_text(json.dumps(broken))
    with pytest.raises(varo_tlx.Error, match="min above its max"):
        varo_tlx.open_catalog(tmp_path)


# ---------------------------------------------------------------- the command line

def test_the_command_line_writes_a_tile_per_cell_and_says_what_failed(tmp_path, tool):
    a = cloud_file(tmp_path / "a.ply", 3_000, 1)
    b = cloud_file(tmp_path / "b.ply", 3_000, 2, offset=(20.0, 0.0, 0.0))   # the same 1 km cell as a
    c = cloud_file(tmp_path / "c.ply", 3_000, 3, offset=(1500.0, 0.0, 0.0))
    damaged = truncated_copy(c, tmp_path / "damaged.ply")
    out = tmp_path / "out"
    result = run_tiles(a, b, c, damaged, "-o", out, "--grid", "1000", check_status=1)
    catalog = varo_tlx.open_catalog(out)
    assert result.stdout.splitlines() == [
        f"converting 4 files into 3 tiles in {out} on this machine, one after the other",
        f"wrote {out}/tile_0_0.tlx: 6000 points in {catalog['tile_0_0'].blocks} blocks",
        f"wrote {out}/tile_1_0.tlx: 3000 points in {catalog['tile_1_0'].blocks} blocks",
        f"wrote {out}/catalog.json: 2 files, 9000 points"]
    errors = result.stderr.splitlines()
    assert f"varo_tlx tiles: converting {damaged} to {out}/damaged.tlx failed: {damaged}:" in result.stderr
    assert errors[-1] == "varo_tlx tiles: 1 of 3 tiles failed; the catalog lists the 2 written"
    progress = [line for line in errors if line.startswith("converting: ")]
    assert progress[0].startswith("converting: 0% (") and progress[-1].startswith("converting: 100% (")
    run_tool("convert", a, b, "-o", tmp_path / "reference.tlx", "--quiet")
    assert masked(out / "tile_0_0.tlx") == masked(tmp_path / "reference.tlx")


@pytest.mark.parametrize("args, text", [
    (["--grid", "0"], "above 0"),
    (["--grid", "wide"], "not a number"),
    (["--workers", "two"], "whole number"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with"),
])
def test_usage_errors_exit_2_and_write_nothing(tmp_path, args, text):
    source = cloud_file(tmp_path / "a.ply", 10, 1)
    result = run_tiles(source, "-o", tmp_path / "out", *args, check_status=2)
    assert text in result.stderr and not (tmp_path / "out").exists()


def test_a_grid_too_fine_for_the_inputs_is_a_usage_error_and_makes_nothing(tmp_path):
    west, east = far_apart_files(tmp_path)["pair"]
    result = run_tiles(west, east, "-o", tmp_path / "out", "--grid", "1e-300", check_status=2)
    assert result.stderr.startswith("varo_tlx tiles: a grid of 1e-300 makes 3.1e+303 cells along x")
    assert not (tmp_path / "out").exists()


# An existing file named as the output folder was told as "[Errno 17] File exists".
def test_an_output_that_is_a_file_is_refused_as_not_a_folder(tmp_path):
    source = cloud_file(tmp_path / "a.ply", 100, 1)
    (tmp_path / "tiles.tlx").write_text("the user's file")
    words = f"the output '{tmp_path}/tiles.tlx' exists and is not a folder; the tiles and their catalog are written into a folder"
    result = run_tiles(source, "-o", tmp_path / "tiles.tlx", check_status=1)
    assert result.stderr == f"varo_tlx tiles: {words}, so name a new or an existing one\n"
    with pytest.raises(varo_tlx.Error, match=re.escape(words)):
        varo_tlx.convert_tiles({"a": [source]}, tmp_path / "tiles.tlx")
    assert listing(tmp_path) == ["a.ply", "tiles.tlx"]
    assert (tmp_path / "tiles.tlx").read_text() == "the user's file"


# A folder below a file was told as "[Errno 20] Not a directory" and exit 1.
def test_an_output_below_a_file_is_a_usage_error_naming_the_file(tmp_path):
    source = cloud_file(tmp_path / "a.ply", 100, 1)
    (tmp_path / "notes").write_text("the user's file")
    for out in (tmp_path / "notes" / "tiles", tmp_path / "notes" / "deeper" / "tiles"):
        words = f"the output '{out}' cannot be made: '{tmp_path}/notes' is a file, not a folder"
        result = run_tiles(source, "-o", out, check_status=2)
        assert result.stderr.startswith(f"varo_tlx tiles: {words}; ") and "Errno" not in result.stderr, result.stderr
        assert len(result.stderr.splitlines()) == 1
        with pytest.raises(varo_tlx.Error, match=re.escape(words)):
            varo_tlx.convert_tiles({"a": [source]}, out)
    assert listing(tmp_path) == ["a.ply", "notes"]
    assert (tmp_path / "notes").read_text() == "the user's file"


def test_quiet_prints_only_what_failed(tmp_path):
    source = cloud_file(tmp_path / "a.ply", 1_000, 1)
    damaged = truncated_copy(source, tmp_path / "damaged.ply")
    result = run_tiles(source, damaged, "-o", tmp_path / "out", "--quiet", check_status=1)
    assert result.stdout == ""
    assert [line.split(" failed")[0] for line in result.stderr.splitlines()] == [
        f"varo_tlx tiles: converting {damaged} to {tmp_path}/out/damaged.tlx", "varo_tlx tiles: 1 of 2 tiles"]


def test_an_input_that_is_not_there_stops_the_command_before_anything_is_made(tmp_path):
    source = cloud_file(tmp_path / "a.ply", 1_000, 1)
    result = run_tiles(source, tmp_path / "missing.ply", "-o", tmp_path / "out", check_status=1)
    assert result.stderr == f"varo_tlx tiles: {tmp_path}/missing.ply: cannot open: No such file or directory\n"
    assert result.stdout == "" and not (tmp_path / "out").exists()


@pytest.mark.parametrize("where", [[], ["--workers", "2"]], ids=["one after the other", "on local workers"])
def test_ctrl_c_cancels_the_run_and_leaves_no_temporary_file(tmp_path, where):
    if where:
        pytest.importorskip("distributed")
    sources = [cloud_file(tmp_path / f"{name}.ply", 300_000, seed) for seed, name in enumerate("abcd")]
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "varo_tlx", "tiles", *sources, "-o", out, *where],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ),
                             start_new_session=True)
    try:
        # Interrupted once the first tile's conversion has begun, as a terminal
        # does: every process of the command's group gets SIGINT.
        assert child.stderr.readline().startswith("converting: 0% (")
        os.killpg(child.pid, signal.SIGINT)
        output, errors = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 130, errors
    assert errors.splitlines()[-1] == (
        "varo_tlx tiles: cancelled; the tiles finished before are kept, and no catalog was written")
    assert set(listing(out)) <= {"a.tlx", "b.tlx", "c.tlx"}
    for name in listing(out):
        varo_tlx.open(out / name).close()  # complete files only


def test_tlx_view_of_the_catalog_shows_every_tile_in_one_scene(tmp_path, tool):
    groups = {name: [cloud_file(tmp_path / f"{name}.ply", 2_000, seed, offset=(seed * 500.0, 0.0, 0.0))]
              for seed, name in enumerate(["west", "middle", "east"])}
    catalog = varo_tlx.open_catalog(varo_tlx.convert_tiles(groups, tmp_path / "tiles").catalog)
    view = subprocess.Popen([tool, "view", catalog.path, "--no-browser"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        address = view.stdout.readline().strip()
        assert view.stderr.readline().endswith("press Ctrl-C to stop\n")
        with urllib.request.urlopen(address + "api/scene", timeout=60) as response:
            scene = json.load(response)
        view.send_signal(signal.SIGINT)
        view.communicate(timeout=60)
    finally:
        view.kill()
    assert [(file["file"], file["points"]) for file in scene["files"]] == [
        (os.path.basename(entry.file), entry.points) for entry in catalog]
    assert scene["points"] == catalog.points
    for file, entry in zip(scene["files"], catalog):
        assert (tuple(file["min"]), tuple(file["max"])) == entry.box
    assert view.returncode == 130
