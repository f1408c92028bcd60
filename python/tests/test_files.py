"""varo_tlx.convert_files: the tool's readers and host for Python users."""

import numpy as np
import pytest

import varo_tlx
from conftest import folder_listing, masked, run_python, run_tool, write_ply

CONVERT_FILES_IN_A_FRESH_PROCESS = """
import sys, varo_tlx
inputs = sys.argv[2].split("|")
varo_tlx.convert_files(inputs, sys.argv[1], batch=int(sys.argv[3]), single_points=sys.argv[4] == "point")
"""

# Inputs of every reader, one file or several as one cloud.
INPUTS = [
    ["autzen_trim.las"],
    ["sample_c.las"],
    ["simple.laz"],
    ["simple.copc.laz"],
    ["A4.e57"],
    ["table_scene_mug_stereo_textured.pcd"],
    ["ankylosaurus_mesh.ply"],
    ["autzen_1.2-with-color.las", "spurious.las", "sample_c.las"],
]


@pytest.mark.parametrize("names", INPUTS, ids=["+".join(names) for names in INPUTS])
def test_files_give_the_file_tlx_convert_gives(tmp_path, tool, shared_data, names):
    inputs = [shared_data / name for name in names]
    run_python(CONVERT_FILES_IN_A_FRESH_PROCESS, tmp_path / "module.tlx", "|".join(map(str, inputs)), 500_000,
               "array")
    run_tool("convert", *inputs, "-o", tmp_path / "tool.tlx", "--quiet")
    assert masked(tmp_path / "module.tlx") == masked(tmp_path / "tool.tlx")


def test_single_points_and_other_batches_give_the_same_file(tmp_path, tool, shared_data):
    source = shared_data / "autzen_trim.las"
    run_python(CONVERT_FILES_IN_A_FRESH_PROCESS, tmp_path / "point.tlx", source, 7_777, "point")
    run_tool("convert", source, "-o", tmp_path / "tool.tlx", "--quiet")
    assert masked(tmp_path / "point.tlx") == masked(tmp_path / "tool.tlx")


def test_the_result_tells_what_was_read_and_left_out(tmp_path, shared_data):
    result = varo_tlx.convert_files(shared_data / "table_scene_mug_stereo_textured.pcd", tmp_path / "m.tlx")
    # The organised cloud's NaN points are skipped by the reader.
    assert (result.points, result.delivered, result.skipped) == (209_280, 209_280, 97_920)
    assert result.cloud_type == 2 and result.format.startswith("PCD")
    assert result.colour_scaling == "8-bit, as stored"
    with varo_tlx.open(tmp_path / "m.tlx") as tlx:
        assert tlx.points == result.points and len(tlx) == result.blocks


def test_a_folder_stands_for_its_point_files_and_attributes_are_those_all_have(tmp_path):
    tiles = tmp_path / "tiles"
    tiles.mkdir()
    rng = np.random.default_rng(3)
    write_ply(tiles / "a.ply", rng.uniform(0, 10, (100, 3)), rgb=rng.integers(0, 256, (100, 3)))
    write_ply(tiles / "b.ply", rng.uniform(10, 20, (50, 3)), intensity=np.ones(50, np.float32),
              rgb=rng.integers(0, 256, (50, 3)))
    result = varo_tlx.convert_files(tiles, tmp_path / "area.tlx")
    assert (result.points, result.cloud_type) == (150, 2)  # b's intensity alone is dropped
    assert any("intensity" in warning for warning in result.warnings)
    forced = varo_tlx.convert_files([tiles / "b.ply"], tmp_path / "forced.tlx", cloud_type=0)
    assert forced.cloud_type == 0


def test_inputs_that_cannot_be_read_raise_error_naming_them(tmp_path):
    (tmp_path / "notes.txt").write_text("1 2\n")
    (tmp_path / "empty.las").write_bytes(b"")
    cases = [
        ([tmp_path / "missing.las"], "missing.las"),
        ([tmp_path / "empty.las"], "empty.las"),
        ([tmp_path / "notes.txt"], "notes.txt"),
    ]
    for inputs, name in cases:
        with pytest.raises(varo_tlx.Error, match=name):
            varo_tlx.convert_files(inputs, tmp_path / "out.tlx")
        assert "out.tlx" not in folder_listing(tmp_path)


def test_the_output_may_not_be_an_input(tmp_path):
    source = tmp_path / "scan.ply"
    write_ply(source, np.ones((3, 3)))
    before = source.read_bytes()
    with pytest.raises(varo_tlx.Error, match="the input"):
        varo_tlx.convert_files(source, source)
    assert source.read_bytes() == before and folder_listing(tmp_path) == ["scan.ply"]


def test_progress_reads_first(tmp_path, shared_data):
    phases = []
    varo_tlx.convert_files(shared_data / "autzen_trim.las", tmp_path / "m.tlx",
                           progress=lambda phase, fraction: phases.append(phase))
    assert list(dict.fromkeys(phases)) == ["reading", "intake", "writing blocks"]


def test_points_read_of_which_none_is_stored_fail_and_keep_the_old_output(tmp_path):
    # The library drops points at exactly (0, 0, 0): tlx convert fails on such
    # a file rather than replace the output with an empty cloud, and so does this.
    write_ply(tmp_path / "origin.ply", np.zeros((5, 3)))
    (tmp_path / "out.tlx").write_bytes(b"the previous output")
    with pytest.raises(varo_tlx.Error, match=r"none of the points read \(5 points dropped by the library: 5 at exactly"):
        varo_tlx.convert_files(tmp_path / "origin.ply", tmp_path / "out.tlx")
    assert (tmp_path / "out.tlx").read_bytes() == b"the previous output"
    assert folder_listing(tmp_path) == ["origin.ply", "out.tlx"]


def tool_warnings(source, out):
    """The warnings tlx convert prints about source, without their prefix."""
    printed = run_tool("convert", source, "-o", out, "--quiet").stderr.splitlines()
    prefix = f"tlx convert: warning: {source}: "
    return [line[len(prefix):] for line in printed if line.startswith(prefix)]


def test_the_warnings_are_those_tlx_convert_prints(tmp_path, tool, shared_data):
    # A survey of 200 km kept to 1 mm, which single precision cannot keep, and
    # a LAS file with a point beyond the box its header declares.
    wide = tmp_path / "wide.ply"
    write_ply(wide, np.array([[0.0, 0, 0], [200_000.0, 1, 1], [5.0, 5, 5]]))
    for source in (wide, shared_data / "spurious.las"):
        result = varo_tlx.convert_files(source, tmp_path / "module.tlx")
        expected = tool_warnings(source, tmp_path / "tool.tlx")
        assert expected and list(result.warnings) == expected
