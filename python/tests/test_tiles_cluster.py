"""varo_tlx.convert_tiles on a Dask cluster: a LocalCluster of four worker processes."""

import json
import os
import signal

import pytest

import varo_tlx
from varo_tlx._tiles import local_cluster
from conftest import masked, run_tool
from tiles_fixtures import (SCHEMA, assert_tiles_are_those_of_tlx_convert, cloud_file, listing, run_tiles,
                            sample_groups, truncated_copy)

distributed = pytest.importorskip("distributed")
jsonschema = pytest.importorskip("jsonschema")


@pytest.fixture(scope="module")
def client():
    with local_cluster(4) as cluster, distributed.Client(cluster) as connected:
        yield connected


def test_eight_groups_on_four_workers_are_the_files_tlx_convert_writes(tmp_path, client, tool, shared_data):
    groups = sample_groups(shared_data)
    out = tmp_path / "tiles"
    result = varo_tlx.convert_tiles(groups, out, client=client)
    assert result.failed == {}
    # Each worker converted about two groups: each in a fresh process.
    assert_tiles_are_those_of_tlx_convert(tmp_path, out, groups)
    assert listing(out) == sorted([f"{name}.tlx" for name in groups] + ["catalog.json"])
    jsonschema.Draft202012Validator(SCHEMA).validate(json.loads((out / "catalog.json").read_text()))


def test_a_group_with_a_damaged_file_fails_alone(tmp_path, client):
    sources = {name: cloud_file(tmp_path / f"{name}.ply", 5_000, seed) for seed, name in enumerate("abc")}
    damaged = truncated_copy(sources["b"], tmp_path / "damaged.ply")
    groups = {"a": [sources["a"]], "b": [sources["b"], damaged], "c": [sources["c"]]}
    out = tmp_path / "out"
    result = varo_tlx.convert_tiles(groups, out, client=client)
    assert list(result.failed) == ["b"] and "damaged.ply" in result.failed["b"]
    assert [entry.name for entry in result.files] == ["a", "c"]
    assert listing(out) == ["a.tlx", "c.tlx", "catalog.json"]


def child_processes(pid: int) -> list:
    """The processes that pid's threads started."""
    children = []
    for thread in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{thread}/children") as listed:
            children += [int(child) for child in listed.read().split()]
    return children


def test_a_worker_killed_in_the_middle_of_a_task_leaves_no_temporary_file_once_retried(tmp_path, client, tool):
    groups = {name: [cloud_file(tmp_path / f"{name}.ply", points, seed)]
              for seed, (name, points) in enumerate([("victim", 600_000), ("a", 20_000), ("b", 20_000)])}
    out = tmp_path / "out"
    killed = []

    def kill_the_victims_worker(name, phase, fraction):
        # On the first word of the victim's conversion, its worker dies; the
        # conversion it started notices and cancels, the task runs again elsewhere.
        if name != "victim" or killed:
            return
        (worker,) = [address for address, keys in client.processing().items()
                     if any(str(key).startswith("varo-tlx-tile-victim-") for key in keys)]
        pid = client.run(os.getpid, workers=[worker])[worker]
        assert child_processes(pid), "the victim's conversion runs in a process of its own"
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)

    result = varo_tlx.convert_tiles(groups, out, client=client, progress=kill_the_victims_worker)
    assert killed and result.failed == {}
    assert listing(out) == ["a.tlx", "b.tlx", "catalog.json", "victim.tlx"]
    run_tool("convert", groups["victim"][0], "-o", tmp_path / "reference.tlx", "--quiet")
    assert masked(out / "victim.tlx") == masked(tmp_path / "reference.tlx")


def test_the_command_line_converts_on_a_given_scheduler(tmp_path, client):
    sources = [cloud_file(tmp_path / f"{name}.ply", 2_000, seed) for seed, name in enumerate("ab")]
    address = client.scheduler.address
    result = run_tiles(*sources, "-o", tmp_path / "out", "--scheduler", address, check_status=0)
    lines = result.stdout.splitlines()
    assert lines[0] == f"converting 2 files into 2 tiles in {tmp_path / 'out'} on the cluster of {address}"
    assert sorted(lines[1:3]) == [f"wrote {tmp_path}/out/{name}.tlx: 2000 points in "
                                  f"{varo_tlx.open_catalog(tmp_path / 'out')[name].blocks} blocks" for name in "ab"]
    assert lines[3] == f"wrote {tmp_path}/out/catalog.json: 2 files, 4000 points"
