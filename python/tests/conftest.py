"""Shared fixtures: the built program and a way to run it on points; the as136-cluster
command; generated points."""

import csv
import io
import os
import subprocess
import sys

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


# A table of two groups that every start separates the same way: rows 1, 2, 6 and rows 3, 4, 5.
SIX_ROWS = "x,y\n1,2\n1.5,2.5\n8,9\n9,8\n8.5,8.5\n0,1\n"


def cluster_command(*args, stdin=None, cwd=None):
    """Runs as136-cluster (python3 -m as136) with the arguments; returns (status, standard
    output, standard error)."""
    done = subprocess.run([sys.executable, "-m", "as136", *map(str, args)], input=stdin,
                          capture_output=True, text=True, timeout=300, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def csv_rows(text):
    return list(csv.reader(io.StringIO(text)))


def grouped_points(m, n, k, seed, spread=1.0):
    """m float32 points in k groups (far apart for a small spread), point i mostly in group
    i mod k, so that the round-robin start leaves no cluster empty."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, size=(k, n))
    group = np.where(rng.random(m) < 0.7, np.arange(m) % k, rng.integers(0, k, size=m))
    return (centres[group] + rng.normal(scale=spread, size=(m, n))).astype(np.float32)
