"""as136-cluster as a user types it (`python3 -m as136 DATA -k K ...` in a child process):
its exit statuses, help, sweep and pictures."""

import numpy as np
import pytest

import as136
from conftest import (SIX_ROWS, cluster_command as cluster, csv_rows, float32_text,
                      grouped_points)


def test_help_and_version():
    status, out, err = cluster("--help")
    assert status == 0 and err == ""
    assert out.startswith("usage: as136-cluster DATA -k K")
    for option in ("--header", "--no-header", "--columns", "--init", "--n-init", "--seed",
                   "--max-iter", "--verbose", "--output", "--centres", "--plot", "--version"):
        assert option in out
    # The exit statuses are documented.
    assert "Exit status: 0" in " ".join(out.split())
    status, out, _ = cluster("--version")
    assert status == 0 and out.split()[-1] == as136.__version__


@pytest.mark.parametrize("args", [
    ["-k", "0"], ["-k", "5..3"], ["-k", "two"], [], ["-k", "2", "--init", "forgy"],
    ["-k", "2", "--columns", "z"], ["-k", "2", "--columns", "3"], ["-k", "2", "--seed", "-1"],
    ["-k", "2..3", "--centres", "c.csv"], ["-k", "2", "--plot", "c.nosuchformat"],
    ["-k", "2", "--header", "--no-header"], ["-k", "2", "--bogus"],
])
def test_usage_errors_exit_2(tmp_path, args):
    (tmp_path / "six.csv").write_text(SIX_ROWS)
    status, out, err = cluster("six.csv", *args, cwd=tmp_path)
    assert (status, out) == (2, "") and err.startswith(("usage:", "as136-cluster:"))


def test_empty_cluster_exits_3(tmp_path):
    # Round robin over 0, 0, 10, 10: both clusters hold a 0 and a 10, both centres are 5, and
    # every row goes to cluster 1 (the lower number among equals): cluster 2 is empty.
    (tmp_path / "d.txt").write_text("0\n0\n10\n10\n")
    status, out, err = cluster("d.txt", "-k", "2", "--init", "round-robin", "-o", "o.csv",
                               cwd=tmp_path)
    assert (status, out) == (3, "") and "empty cluster: cluster 2 received no row" in err
    assert "--init k-means++" in err
    assert not (tmp_path / "o.csv").exists()
    # Another start separates them.
    status, out, _ = cluster("d.txt", "-k", "2", cwd=tmp_path)
    assert status == 0 and [row[1] for row in csv_rows(out)] in (list("1122"), list("2211"))


def test_stop_before_convergence_exits_4(run_program, tmp_path):
    points = grouped_points(300, 2, 5, seed=2, spread=4.0)
    report = as136.read_report(run_program(float32_text(points), 2, 5, 1))
    assert report.ifault == 2  # one pass does not settle these clusters
    (tmp_path / "p.txt").write_text(float32_text(points))
    status, out, err = cluster("p.txt", "-k", "5", "--init", "round-robin", "--max-iter", "1",
                               cwd=tmp_path)
    assert status == 4 and "stop_reason_ = 'iteration limit'" in err
    # The clusters reached at the stop are written: those of the report.
    labels = np.array([row[-2:] for row in csv_rows(out)], dtype=np.int32)
    np.testing.assert_array_equal(labels[:, 0], report.IC1)


def test_pictures(tmp_path):
    points = grouped_points(300, 3, 4, seed=4)
    (tmp_path / "p.txt").write_text(float32_text(points))
    for args in (["-k", "4"], ["-k", "2..6"]):
        status, _, err = cluster("p.txt", *args, "--plot", "c.png", cwd=tmp_path)
        assert (status, err) == (0, "")
        assert (tmp_path / "c.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        (tmp_path / "c.png").unlink()


def test_sweep_table_marks_the_elbow(tmp_path):
    """Three tight, far-apart groups: the inertia falls steeply up to k = 3 and little after,
    so the elbow is at 3, where the silhouette is highest too."""
    rng = np.random.default_rng(1)
    centres = np.array([[0, 0], [100, 0], [0, 100]])
    points = centres[np.arange(300) % 3] + rng.normal(size=(300, 2))
    (tmp_path / "p.txt").write_text(float32_text(points))
    status, out, err = cluster("p.txt", "-k", "2..7", "--n-init", "3", cwd=tmp_path)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0].split() == ["k", "inertia", "silhouette", "stop"]
    table = [line.split() for line in lines[1:]]
    assert [int(row[0]) for row in table] == list(range(2, 8))
    inertia = [float(row[1]) for row in table]
    silhouette = [float(row[2]) for row in table]
    assert all(a > b for a, b in zip(inertia, inertia[1:]))
    assert [row[0] for row in table if row[-1] == "elbow"] == ["3"]
    assert max(silhouette) == silhouette[1] > 0.9
    assert all(row[3] == "converged" for row in table)
