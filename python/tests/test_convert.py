"""varo_tlx.convert and convert_batches: the files they write, the colour rule,
the box, refusals, progress and cancellation."""

import inspect
import re
import threading
from pathlib import Path

import numpy as np
import pytest

import varo_tlx
from conftest import folder_listing, masked, run_python, run_tool, survey, write_ply

POINTS = 40_000

# The same rows in the layouts numpy gives: each must be read as those rows.
LAYOUTS = {
    "C order": lambda xyz: np.ascontiguousarray(xyz),
    "Fortran order": lambda xyz: np.asfortranarray(xyz),
    "every other row of a larger array": lambda xyz: np.repeat(xyz, 2, axis=0)[::2],
    "reversed twice": lambda xyz: np.ascontiguousarray(xyz[::-1])[::-1],
    "columns of a wider array": lambda xyz: np.hstack([xyz, xyz[:, :1]])[:, :3],
}

CONVERT_IN_A_FRESH_PROCESS = """
import sys, numpy as np, varo_tlx
data = np.load(sys.argv[1])
layouts = {%s}
xyz = layouts[sys.argv[3]](data["xyz"])
cloud_type = int(sys.argv4)
intensity = data["intensity"] if cloud_type in (1, 3) else None
rgb = data["rgb"] if cloud_type in (2, 3) else None
varo_tlx.convert(sys.argv[2], xyz, intensity, rgb)
"""


def layout_code():
    return ", ".join(f"{name!r}: {inspect.getsource(make).split(':', 1)[1].strip().rstrip(',')}"
                     for name, make in LAYOUTS.items())


@pytest.mark.parametrize("cloud_type", [0, 1, 2, 3])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_arrays_give_the_file_tlx_convert_gives(tmp_path, tool, cloud_type, layout):
    xyz, intensity, rgb = survey(POINTS)
    np.savez(tmp_path / "points.npz", xyz=xyz, intensity=intensity, rgb=rgb)
    write_ply(tmp_path / "points.ply", xyz, intensity if cloud_type in (1, 3) else None,
              rgb if cloud_type in (2, 3) else None)
    code = CONVERT_IN_A_FRESH_PROCESS.replace("sys.argv4", "sys.argv[4]") % layout_code()
    run_python(code, tmp_path / "points.npz", tmp_path / "module.tlx", layout, cloud_type)
    run_tool("convert", tmp_path / "points.ply", "-o", tmp_path / "tool.tlx", "--quiet")
    assert masked(tmp_path / "module.tlx") == masked(tmp_path / "tool.tlx")


def read_all(path, frame="host"):
    with varo_tlx.open(path) as tlx:
        return np.concatenate([tlx.read(k, frame=frame) for k in range(len(tlx))])


def test_the_points_come_back_in_the_host_frame(tmp_path):
    xyz, _, rgb = survey(POINTS)
    intensity = np.arange(POINTS, dtype=np.float32)  # names each point
    result = varo_tlx.convert(tmp_path / "c.tlx", xyz, intensity, rgb)
    assert (result.points, result.delivered, result.cloud_type) == (POINTS, POINTS, 3)
    back = np.sort(read_all(tmp_path / "c.tlx"), order="intensity")
    expected = np.empty(POINTS, back.dtype)
    expected["x"], expected["y"], expected["z"] = xyz.T
    expected["intensity"] = intensity
    expected["red"], expected["green"], expected["blue"] = rgb.T
    # Positions went through single precision in the translated frame.
    for axis in "xyz":
        assert np.max(np.abs(back[axis] - expected[axis])) < 2e-5
    for field in ("intensity", "red", "green", "blue"):
        np.testing.assert_array_equal(back[field], expected[field])


uint16_full = np.array([[0, 32768, 65535]], np.uint16)
COLOUR_CASES = [
    # rgb, rgb_scale, expected channels
    (np.array([[0, 128, 255]], np.uint8), None, [0, 128, 255]),
    (np.array([[0, 200, 255]], np.uint16), None, [0, 200, 255]),  # 8-bit values in 16-bit fields
    (uint16_full, None, np.float32(uint16_full * (255.0 / 65535.0))),
    (np.array([[0.0, 0.5, 1.0]], np.float32), None, [0.0, 127.5, 255.0]),
    (np.array([[0.0, 100.5, 254.0]]), None, [0.0, 100.5, 254.0]),  # floats above 1: 0..255
    (np.array([[-4.0, np.nan, 300.0]]), None, [0.0, 0.0, 255.0]),  # clamped; NaN to 0
    (np.array([[10, 20, 30]], np.uint16), 2.0, [20, 40, 60]),
]


@pytest.mark.parametrize("rgb, rgb_scale, expected", COLOUR_CASES)
def test_colour_follows_the_tools_rule(tmp_path, rgb, rgb_scale, expected):
    xyz = np.array([[1.0, 2.0, 3.0], [5.0, 6.0, 7.0]])
    colours = np.vstack([rgb, rgb]).astype(rgb.dtype)
    varo_tlx.convert(tmp_path / "c.tlx", xyz, rgb=colours, rgb_scale=rgb_scale)
    back = read_all(tmp_path / "c.tlx")
    for channel, field in enumerate(("red", "green", "blue")):
        assert back[field].tolist() == [np.float32(expected[0][channel] if np.ndim(expected) == 2
                                                   else expected[channel])] * 2


def test_batches_take_the_full_range_rule_unless_told(tmp_path):
    xyz = np.array([[1.0, 2.0, 3.0], [5.0, 6.0, 7.0]])
    small = np.array([[0, 100, 200], [0, 100, 200]], np.uint16)
    box = (xyz.min(axis=0), xyz.max(axis=0))
    for rgb_scale, expected in ((None, np.float32(100 * 255.0 / 65535.0)), (1.0, 100.0)):
        varo_tlx.convert_batches(tmp_path / "b.tlx", [(xyz, None, small)], 2, box, 2, rgb_scale=rgb_scale)
        assert read_all(tmp_path / "b.tlx")["green"].tolist() == [expected] * 2


def test_the_default_box_spans_the_finite_rows_and_the_library_drops_the_rest(tmp_path):
    xyz = np.array([[10.0, 20.0, 30.0], [np.nan, 0.0, 0.0], [11.0, 25.0, 31.0], [np.inf, 1.0, 1.0],
                    [12.0, 21.0, 40.0]])
    result = varo_tlx.convert(tmp_path / "c.tlx", xyz)
    assert (result.delivered, result.points) == (5, 3)
    with varo_tlx.open(tmp_path / "c.tlx") as tlx:
        assert tlx.box == ((10.0, 20.0, 30.0), (12.0, 25.0, 40.0))
        assert tlx.translation == (-10.0, -20.0, -30.0)


def test_a_given_box_sets_the_stored_frame(tmp_path):
    xyz, _, _ = survey(1000)
    box = ((511000.0, 5399000.0, 0.0), (513000.0, 5401000.0, 1000.0))
    varo_tlx.convert(tmp_path / "c.tlx", xyz, box=box)
    with varo_tlx.open(tmp_path / "c.tlx") as tlx:
        assert tlx.box == box
        stored = np.concatenate(list(tlx.read(k, frame="stored") for k in range(len(tlx))))
    assert np.isclose(np.sort(stored["x"]), np.sort(xyz[:, 0] - 511000.0), atol=1e-3).all()


def test_an_empty_cloud_writes_an_empty_file(tmp_path):
    result = varo_tlx.convert(tmp_path / "c.tlx", np.empty((0, 3)))
    assert (result.points, result.blocks) == (0, 0)
    with varo_tlx.open(tmp_path / "c.tlx") as tlx:
        assert (tlx.points, len(tlx)) == (0, 0)


# Rows the library drops, every one of them: as tlx convert and convert_files,
# the conversion fails with the causes, and the old output stays.
ALL_DROPPED = [
    (np.zeros((4, 3)), None,
     "4 points dropped by the library: 4 at exactly (0, 0, 0), which the library takes for a missing point"),
    (np.array([[1e39, 0.0, 0.0], [0.0, 0.0, 0.0]]), ((0, 0, 0), (1, 1, 1)),
     "2 points dropped by the library: 1 at exactly (0, 0, 0), which the library takes for a missing point, "
     "1 too far from the box's corner for single precision"),
]


@pytest.mark.parametrize("xyz, box, causes", ALL_DROPPED)
@pytest.mark.parametrize("in_batches", [False, True])
def test_rows_of_which_none_is_stored_fail_and_keep_the_old_output(tmp_path, xyz, box, causes, in_batches):
    (tmp_path / "c.tlx").write_bytes(b"the old output")
    corners = box if box is not None else ((0, 0, 0), (1, 1, 1))
    with pytest.raises(varo_tlx.Error) as failure:
        if in_batches:
            varo_tlx.convert_batches(tmp_path / "c.tlx", [(xyz[:1], None, None), (xyz[1:], None, None)], len(xyz),
                                     corners, 0)
        else:
            varo_tlx.convert(tmp_path / "c.tlx", xyz, box=box)
    assert str(failure.value) == f"the file would hold none of the points read ({causes}); no output was written"
    assert folder_listing(tmp_path) == ["c.tlx"]
    assert (tmp_path / "c.tlx").read_bytes() == b"the old output"


REFUSED_ARGUMENTS = [
    (dict(xyz=np.zeros((4, 2))), ValueError, "shape"),
    (dict(xyz=np.zeros(12)), ValueError, "shape"),
    (dict(intensity=np.zeros(3)), ValueError, "intensity"),
    (dict(rgb=np.zeros((4, 3), np.int32)), TypeError, "uint8"),
    (dict(rgb=np.zeros((4, 4), np.uint8)), ValueError, "rgb"),
    (dict(box=((0, 0), (1, 1))), ValueError, "box"),
    (dict(batch=0), ValueError, "batch"),
    (dict(batch=100_000_001), ValueError, "batch must be a whole number from 1 to 100,000,000, not 100,000,001"),
    # A float was cut short unsaid.
    (dict(batch=2.5), TypeError, re.escape("batch must be a whole number (an int) from 1 to 100,000,000, not 2.5")),
    (dict(batch=np.float64(1000.0)), TypeError, "batch must be a whole number"),
    (dict(batch="1000"), TypeError, "batch must be a whole number"),
]


@pytest.mark.parametrize("arguments, error, word", REFUSED_ARGUMENTS)
def test_wrong_arguments_are_refused_before_anything_is_made(tmp_path, arguments, error, word):
    call = dict(xyz=np.ones((4, 3)))
    call.update(arguments)
    with pytest.raises(error, match=word):
        varo_tlx.convert(tmp_path / "c.tlx", **call)
    assert folder_listing(tmp_path) == []


# A float cloud type (2.0) reached the extension, whose TypeError named
# neither the argument nor what it takes.
CLOUD_TYPES_REFUSED = [
    (2.0, TypeError, ", as an int; not 2.0 (float)"), (np.float64(2), TypeError, " (float64)"),
    (True, TypeError, ", as an int; not True (bool)"), ("2", TypeError, ", as an int; not '2' (str)"),
    (4, ValueError, "3 (with both); not 4"), (-1, ValueError, "3 (with both); not -1"),
]
TYPED_CONVERSIONS = {
    "convert_batches": (lambda out, source, kind: varo_tlx.convert_batches(out, [(np.ones((4, 3)), None, None)], 4,
                                                                           ((0, 0, 0), (1, 1, 1)), kind), ""),
    "convert_files": (lambda out, source, kind: varo_tlx.convert_files(source, out, cloud_type=kind),
                      "None (chosen from the attributes), "),
}


@pytest.mark.parametrize("conversion", list(TYPED_CONVERSIONS))
@pytest.mark.parametrize("kind, error, text", CLOUD_TYPES_REFUSED, ids=repr)
def test_a_cloud_type_that_is_not_an_int_from_0_to_3_is_refused_naming_what_is_accepted(tmp_path, conversion, kind,
                                                                                         error, text):
    source = tmp_path / "in.ply"
    write_ply(source, np.ones((4, 3)))
    convert, optional = TYPED_CONVERSIONS[conversion]
    accepted = f"cloud_type must be {optional}0 (positions only), 1 (with intensity), 2 (with colour) or 3 (with both)"
    with pytest.raises(error) as refused:
        convert(tmp_path / "c.tlx", source, kind)
    assert str(refused.value).startswith(accepted) and str(refused.value).endswith(text), str(refused.value)
    assert folder_listing(tmp_path) == ["in.ply"]
    # A numpy integer is an int.
    assert convert(tmp_path / "c.tlx", source, np.int64(0)).cloud_type == 0


def refusing_outputs(tmp_path):
    (tmp_path / "folder.tlx").mkdir()
    write_ply(tmp_path / "scan.ply", np.ones((2, 3)))
    return [
        (tmp_path / "folder.tlx", {}, "folder.tlx"),
        (tmp_path / "scan.ply", {}, "PLY"),
        (tmp_path / "missing" / "c.tlx", {}, "missing"),
        (tmp_path / "c.tlx", {"temp": tmp_path / "no-such-folder"}, "no-such-folder"),
    ]


def test_outputs_that_must_not_be_written_raise_error_and_leave_the_folder_alone(tmp_path):
    for out, options, word in refusing_outputs(tmp_path):
        before = folder_listing(tmp_path)
        with pytest.raises(varo_tlx.Error, match=word):
            varo_tlx.convert(out, np.ones((4, 3)), **options)
        assert folder_listing(tmp_path) == before


# Every conversion writes a Tlx file: under the name of another format it would
# be taken for one (a folder's next conversion read it as a LAS file).
CONVERSIONS = {
    "convert": lambda out, source: varo_tlx.convert(out, np.ones((4, 3))),
    "convert_batches": lambda out, source: varo_tlx.convert_batches(out, [(np.ones((4, 3)), None, None)], 4,
                                                                    ((0, 0, 0), (1, 1, 1)), 0),
    "convert_files": lambda out, source: varo_tlx.convert_files(source, out),
}


@pytest.mark.parametrize("name, extension, files", [("scan.las", ".las", "LAS point clouds"),
                                                     ("Scan.XYZ", ".XYZ", "text point clouds"),
                                                     ("view.png", ".png", "PNG pictures")])
@pytest.mark.parametrize("conversion", list(CONVERSIONS))
def test_an_output_named_like_another_format_is_refused_and_text_there_kept(tmp_path, conversion, name, extension,
                                                                             files):
    write_ply(tmp_path / "in.ply", np.ones((4, 3)))
    (tmp_path / name).write_text("1 2 3\n")
    with pytest.raises(varo_tlx.Error, match=re.escape(f"ends in {extension}, the extension of {files}")) as refusal:
        CONVERSIONS[conversion](tmp_path / name, tmp_path / "in.ply")
    assert f"name it '{tmp_path / name[:-len(extension)]}.tlx'" in str(refusal.value)
    assert folder_listing(tmp_path) == sorted(["in.ply", name])
    assert (tmp_path / name).read_text() == "1 2 3\n"


def test_a_failure_of_the_library_raises_its_text(tmp_path):
    # A box that is not finite is refused by the library at initialisation.
    with pytest.raises(varo_tlx.Error, match="finite"):
        varo_tlx.convert(tmp_path / "c.tlx", np.ones((4, 3)), box=((0, 0, 0), (np.inf, 1, 1)))
    assert folder_listing(tmp_path) == []


def test_progress_reports_both_phases_in_order(tmp_path):
    calls = []
    xyz, _, _ = survey(POINTS)
    varo_tlx.convert(tmp_path / "c.tlx", xyz, batch=10_000, progress=lambda *call: calls.append(call))
    phases = [phase for phase, _ in calls]
    assert phases == sorted(phases, key=["intake", "writing blocks"].index)
    for phase in ("intake", "writing blocks"):
        fractions = [fraction for name, fraction in calls if name == phase]
        assert fractions == sorted(fractions) and fractions[-1] == pytest.approx(1.0)
    assert len([1 for phase, _ in calls if phase == "intake"]) == POINTS // 10_000


class Refusal(Exception):
    pass


def stop_at(phase, how):
    def progress(name, fraction):
        if name == phase:
            if how == "raise":
                raise Refusal(phase)
            return False
    return progress


@pytest.mark.parametrize("phase", ["intake", "writing blocks"])
@pytest.mark.parametrize("how, error", [("return False", varo_tlx.Cancelled), ("raise", Refusal)])
def test_progress_cancels_and_nothing_is_left(tmp_path, phase, how, error):
    (tmp_path / "c.tlx").write_bytes(b"the old output")
    xyz, _, _ = survey(POINTS)
    with pytest.raises(error):
        varo_tlx.convert(tmp_path / "c.tlx", xyz, batch=10_000, progress=stop_at(phase, how))
    assert folder_listing(tmp_path) == ["c.tlx"]
    assert (tmp_path / "c.tlx").read_bytes() == b"the old output"


# The answer of a progress callback: None (it returns nothing) and true values
# go on, every other false value cancels, as the docstring says.
CANCELLING_ANSWERS = [False, 0, 0.0, np.False_, np.int64(0), "", []]
GOING_ON_ANSWERS = [None, True, 1, np.True_, "go on"]


def answer_id(answer):
    return f"{type(answer).__name__} {answer!r}"


@pytest.mark.parametrize("answer", CANCELLING_ANSWERS, ids=answer_id)
def test_a_false_answer_of_progress_cancels(tmp_path, answer):
    (tmp_path / "c.tlx").write_bytes(b"the old output")
    xyz, _, _ = survey(POINTS)
    with pytest.raises(varo_tlx.Cancelled, match="progress callback cancelled"):
        varo_tlx.convert(tmp_path / "c.tlx", xyz, batch=10_000, progress=lambda phase, fraction: answer)
    assert folder_listing(tmp_path) == ["c.tlx"]
    assert (tmp_path / "c.tlx").read_bytes() == b"the old output"


@pytest.mark.parametrize("answer", GOING_ON_ANSWERS, ids=answer_id)
def test_none_or_a_true_answer_of_progress_goes_on(tmp_path, answer):
    xyz, _, _ = survey(POINTS)
    result = varo_tlx.convert(tmp_path / "c.tlx", xyz, batch=10_000, progress=lambda phase, fraction: answer)
    assert result.points == POINTS


def test_an_answer_that_is_neither_true_nor_false_raises_its_error(tmp_path):
    xyz, _, _ = survey(POINTS)
    with pytest.raises(ValueError, match="ambiguous"):
        varo_tlx.convert(tmp_path / "c.tlx", xyz, batch=10_000,
                         progress=lambda phase, fraction: np.array([True, False]))
    assert folder_listing(tmp_path) == []


def test_a_second_job_from_another_thread_is_refused_while_one_runs(tmp_path):
    running, refused = threading.Event(), threading.Event()
    outcome = {}

    def hold_the_first_job(phase, fraction):
        running.set()
        refused.wait()

    def first():
        outcome["first"] = varo_tlx.convert(tmp_path / "first.tlx", np.ones((10, 3)), progress=hold_the_first_job)

    thread = threading.Thread(target=first)
    thread.start()
    running.wait()
    # This thread runs Python while the first job is held: the lock is released.
    with pytest.raises(varo_tlx.Error, match="one job at a time"):
        varo_tlx.convert(tmp_path / "second.tlx", np.ones((10, 3)))
    refused.set()
    thread.join()
    assert outcome["first"].points == 10
    assert folder_listing(tmp_path) == ["first.tlx"]
    assert varo_tlx.convert(tmp_path / "third.tlx", np.ones((10, 3))).points == 10


def chunks_of(xyz, intensity, rgb, sizes):
    start = 0
    for size in sizes:
        yield xyz[start:start + size], intensity[start:start + size], rgb[start:start + size]
        start += size


BATCHES_IN_A_FRESH_PROCESS = """
import sys, numpy as np, varo_tlx
data = np.load(sys.argv[1])
xyz, intensity, rgb = data["xyz"], data["intensity"], data["rgb"]
sizes = [int(size) for size in sys.argv[3].split(",")]
def chunks():
    start = 0
    for size in sizes:
        yield xyz[start:start + size], intensity[start:start + size], rgb[start:start + size]
        start += size
box = (xyz.min(axis=0), xyz.max(axis=0))
varo_tlx.convert_batches(sys.argv[2], chunks(), len(xyz), box, 3, batch=int(sys.argv[4]))
"""


@pytest.mark.parametrize("sizes, batch", [([POINTS], 1_000_000), ([1, 9_999, 0, 25_000, 5_000], 7_000),
                                          ([4_000] * 10, 4_000)])
def test_batches_give_the_file_the_whole_arrays_give(tmp_path, sizes, batch):
    xyz, intensity, rgb = survey(POINTS)
    np.savez(tmp_path / "points.npz", xyz=xyz, intensity=intensity, rgb=rgb)
    run_python(BATCHES_IN_A_FRESH_PROCESS, tmp_path / "points.npz", tmp_path / "batches.tlx",
               ",".join(map(str, sizes)), batch)
    run_python(CONVERT_IN_A_FRESH_PROCESS.replace("sys.argv4", "sys.argv[4]") % layout_code(),
               tmp_path / "points.npz", tmp_path / "arrays.tlx", "C order", 3)
    assert masked(tmp_path / "batches.tlx") == masked(tmp_path / "arrays.tlx")


class Broken(Exception):
    pass


def broken_after(chunks, count):
    for number, chunk in enumerate(chunks):
        if number == count:
            raise Broken("the source failed")
        yield chunk


BATCH_FAULTS = [
    ("fewer rows than the total", lambda c: list(c)[:-1], POINTS, varo_tlx.Error, "ended after 36000 of the 40000"),
    ("more rows than the total", lambda c: c, POINTS - 1, varo_tlx.Error, "more than the total of 39999"),
    ("the iterable raises", lambda c: broken_after(c, 5), POINTS, Broken, "the source failed"),
    ("a chunk lacks its colour", lambda c: ((x, i, None) for x, i, _ in c), POINTS, ValueError, "no rgb"),
    ("a chunk is no tuple", lambda c: (x for x, _, _ in c), POINTS, TypeError, "chunk 0"),
]


# A total that is no whole number of rows was cut short, one beyond 64 bits
# left to pybind11's own TypeError: both are refused naming the argument.
TOTALS_REFUSED = [
    (2.5, TypeError, re.escape("total must be a whole number (an int) from 0 to 18,446,744,073,709,551,615, not 2.5")),
    (np.float64(4.0), TypeError, "total must be a whole number"),
    (2**64, ValueError, "total must be a whole number from 0 to 18,446,744,073,709,551,615, not "
                        "18,446,744,073,709,551,616"),
    (-1, ValueError, "total must be a whole number from 0 to"),
]


@pytest.mark.parametrize("total, error, text", TOTALS_REFUSED)
def test_a_total_that_is_not_a_count_of_rows_is_refused_before_anything_is_made(tmp_path, total, error, text):
    with pytest.raises(error, match=text):
        varo_tlx.convert_batches(tmp_path / "b.tlx", [(np.ones((4, 3)), None, None)], total, ((0, 0, 0), (1, 1, 1)), 0)
    assert folder_listing(tmp_path) == []


@pytest.mark.parametrize("count", [np.int64(4), np.uint64(4), np.int8(4)], ids=lambda value: type(value).__name__)
def test_numpy_integers_are_whole_numbers(tmp_path, count):
    result = varo_tlx.convert_batches(tmp_path / "b.tlx", [(np.ones((4, 3)), None, None)], count,
                                      ((0, 0, 0), (1, 1, 1)), 0, batch=count)
    assert result.points == 4


def test_convert_files_takes_its_batch_as_a_whole_number(tmp_path):
    write_ply(tmp_path / "in.ply", np.ones((4, 3)))
    with pytest.raises(TypeError, match="batch must be a whole number"):
        varo_tlx.convert_files(tmp_path / "in.ply", tmp_path / "c.tlx", batch=1000.0)
    assert folder_listing(tmp_path) == ["in.ply"]


@pytest.mark.parametrize("name, alter, total, error, text", BATCH_FAULTS, ids=[case[0] for case in BATCH_FAULTS])
def test_batches_that_do_not_add_up_raise_and_leave_nothing(tmp_path, name, alter, total, error, text):
    xyz, intensity, rgb = survey(POINTS)
    (tmp_path / "b.tlx").write_bytes(b"old")
    with pytest.raises(error, match=text):
        varo_tlx.convert_batches(tmp_path / "b.tlx", alter(chunks_of(xyz, intensity, rgb, [4_000] * 10)), total,
                                 (xyz.min(axis=0), xyz.max(axis=0)), 3, batch=3_000)
    assert folder_listing(tmp_path) == ["b.tlx"] and (tmp_path / "b.tlx").read_bytes() == b"old"


@pytest.mark.parametrize("function", [varo_tlx.convert, varo_tlx.convert_batches, varo_tlx.convert_files,
                                      varo_tlx.open, varo_tlx.TlxFile.read, varo_tlx.TlxFile.sample])
def test_help_explains_every_argument(function):
    text = inspect.getdoc(function)
    for name in inspect.signature(function).parameters:
        if name != "self":
            assert re.search(rf"\b{name}\b", text), f"help({function.__qualname__}) says nothing of {name}"


def test_a_job_started_inside_a_callback_is_refused_and_the_outer_one_cancelled(tmp_path):
    def start_another(phase, fraction):
        varo_tlx.convert(tmp_path / "inner.tlx", np.ones((3, 3)))

    with pytest.raises(varo_tlx.Error, match="one job at a time"):
        varo_tlx.convert(tmp_path / "outer.tlx", np.ones((10, 3)), progress=start_another)
    assert folder_listing(tmp_path) == []


# Every path the module hands to the library, with a NUL inside: the C side
# would take the name up to it, and read or replace the file of that name.
NUL_PATHS = [
    ("convert's output", lambda folder: varo_tlx.convert(str(folder / "notes") + "\0.tlx", np.ones((3, 3)))),
    ("convert's output as bytes", lambda folder: varo_tlx.convert(bytes(folder / "notes") + b"\0.tlx", np.ones((3, 3)))),
    ("convert's temp", lambda folder: varo_tlx.convert(folder / "c.tlx", np.ones((3, 3)), temp=str(folder) + "\0x")),
    ("convert_batches' output", lambda folder: varo_tlx.convert_batches(
        str(folder / "notes") + "\0.tlx", [(np.ones((3, 3)), None, None)], 3, ((0, 0, 0), (1, 1, 1)), 0)),
    ("convert_files' input", lambda folder: varo_tlx.convert_files(str(folder / "scan.ply") + "\0.las",
                                                                   folder / "c.tlx")),
    ("convert_files' output", lambda folder: varo_tlx.convert_files(folder / "scan.ply", str(folder / "notes") + "\0")),
    ("open", lambda folder: varo_tlx.open(str(folder / "good.tlx") + "\0.old")),
]


@pytest.mark.parametrize("call", [call for _, call in NUL_PATHS], ids=[name for name, _ in NUL_PATHS])
def test_a_path_with_a_nul_byte_is_refused_and_no_other_file_is_touched(tmp_path, call):
    (tmp_path / "notes").write_text("the user's notes")
    write_ply(tmp_path / "scan.ply", np.ones((3, 3)))
    varo_tlx.convert(tmp_path / "good.tlx", np.ones((3, 3)))
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    with pytest.raises(ValueError, match="null byte"):
        call(tmp_path)
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


def test_an_output_name_that_is_not_utf8_is_refused_by_name(tmp_path):
    out = bytes(tmp_path) + b"/scan\xff.tlx"
    with pytest.raises(varo_tlx.Error, match="not valid UTF-8") as refusal:
        varo_tlx.convert(out, np.ones((3, 3)))
    assert "scan\udcff.tlx" in str(refusal.value)  # the name's bytes, as Python keeps them
    assert folder_listing(tmp_path) == []
