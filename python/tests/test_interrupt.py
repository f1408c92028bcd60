"""Ctrl-C: a real SIGINT to a Python process during a conversion cancels the job,
raises KeyboardInterrupt and leaves the folder as it was, like the tool."""

import signal
import subprocess
import sys

import numpy as np
import pytest

from conftest import folder_listing, survey, write_ply

# The child holds the job in its progress callback at the phase asked for, says
# so, and goes on once Python's handler of SIGINT has run on its main thread. The
# handler raises KeyboardInterrupt as the default one does; it only tells the
# callback too. The module sets its cancellation before it lets go of the
# interpreter's lock after the handler, so the callback cannot go on before the
# job is cancelled.
CHILD = """
import signal, sys, threading, numpy as np, varo_tlx
phase_wanted, out, kind, source = sys.argv[1:5]
handled = threading.Event()
def on_interrupt(number, frame):
    handled.set()
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_interrupt)
def progress(phase, fraction):
    if phase == phase_wanted and not handled.is_set():
        print("holding", flush=True)
        handled.wait()
try:
    if kind == "files":
        varo_tlx.convert_files(source, out, progress=progress, batch=20_000)
    else:
        data = np.load(source)
        varo_tlx.convert(out, data["xyz"], data["intensity"], data["rgb"], progress=progress, batch=20_000)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(130)
print("finished", flush=True)
"""

CASES = [("files", "reading"), ("files", "intake"), ("files", "writing blocks"), ("arrays", "intake"),
         ("arrays", "writing blocks")]


@pytest.mark.parametrize("kind, phase", CASES)
def test_sigint_cancels_and_leaves_nothing(tmp_path, kind, phase):
    work = tmp_path / "work"
    work.mkdir()
    xyz, intensity, rgb = survey(200_000)
    source = tmp_path / ("points.ply" if kind == "files" else "points.npz")
    if kind == "files":
        write_ply(source, xyz, intensity, rgb)
    else:
        np.savez(source, xyz=xyz, intensity=intensity, rgb=rgb)
    out = work / "cloud.tlx"
    out.write_bytes(b"the old output")
    child = subprocess.Popen([sys.executable, "-c", CHILD, phase, str(out), kind, str(source)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "holding"
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=300)
    finally:
        child.kill()
    assert (child.returncode, rest.strip()) == (130, "interrupted"), errors
    assert folder_listing(work) == ["cloud.tlx"]
    assert out.read_bytes() == b"the old output"
