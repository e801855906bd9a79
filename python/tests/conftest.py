"""Shared fixtures: the built program and a way to run it on points."""

import os
import subprocess

import numpy as np
import pytest


def float32_text(points):
    """One point per line, each float32 value in nine significant digits, which read back
    (rounded to the nearest float32) as the same value."""
    return "".join(" ".join(f"{float(v):.9g}" for v in row) + "\n" for row in points)


@pytest.fixture
def run_program(tmp_path):
    """run_program(data_text, n, k, iter) runs the built as136 program in a temporary directory
    on the data text and returns the path of its report."""
    program = os.environ.get("AS136_PROGRAM")
    if not program:
        pytest.fail("AS136_PROGRAM is not set: run the tests through ctest")

    def run(data_text, n, k, iterations):
        (tmp_path / "points.dat").write_text(data_text)
        done = subprocess.run([program], input=f"{n} {k} {iterations} points.dat points.rep\n",
                              cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "" and done.stderr == ""
        return tmp_path / "points.rep"

    return run


def blobs(rng, m, n, k, spread=1.0):
    """m float32 points of n coordinates around k random centres."""
    centres = rng.uniform(-10, 10, size=(k, n))
    which = rng.integers(0, k, size=m)
    return (centres[which] + rng.normal(scale=spread, size=(m, n))).astype(np.float32)

