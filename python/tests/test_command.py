"""as136-cluster as a user types it (`python3 -m as136 DATA -k K ...` in a child process):
reading and writing tables."""

import numpy as np
import pytest

import as136
from conftest import (SIX_ROWS, cluster_command as cluster, csv_rows, float32_text,
                      grouped_points)


def test_header_csv_rows_come_back_with_their_clusters(tmp_path):
    (tmp_path / "six.csv").write_text(SIX_ROWS)
    status, out, err = cluster(tmp_path / "six.csv", "-k", "2", "--init", "round-robin",
                               "-o", tmp_path / "out.csv", "--centres", tmp_path / "c.csv")
    assert (status, out, err) == (0, "", "")
    rows = csv_rows((tmp_path / "out.csv").read_text())
    assert rows[0] == ["x", "y", "cluster", "second_cluster"]
    # Each row's own text, then its cluster and the other one.
    assert [row[:2] for row in rows[1:]] == [line.split(",") for line in SIX_ROWS.split()[1:]]
    clusters = [row[2:] for row in rows[1:]]
    low, high = clusters[0], clusters[2]
    assert low == high[::-1] and sorted(low) == ["1", "2"]
    assert clusters == [low, low, high, high, high, low]
    # The centres file: each cluster's mean, by cluster number.
    centres = csv_rows((tmp_path / "c.csv").read_text())
    assert centres[0] == ["cluster", "x", "y"]
    means = {low[0]: [2.5 / 3, 5.5 / 3], high[0]: [25.5 / 3, 25.5 / 3]}
    for row in centres[1:]:
        np.testing.assert_allclose([float(v) for v in row[1:]], means[row[0]], rtol=1e-6)


def test_standard_input_blank_separated_as_from_a_csv_file(tmp_path):
    """The same values as blank-separated text on standard input (blank lines, tabs, runs of
    blanks, CRLF line ends) give the same clusters as from a CSV file, and the rows come back
    as CSV."""
    points = grouped_points(200, 3, 4, seed=5)
    text = "".join(f" {a:.9g}\t{b:.9g}   {c:.9g}\r\n" + ("\n" if i % 50 == 7 else "")
                   for i, (a, b, c) in enumerate(points))
    status, out, err = cluster("-", "-k", "4", "--seed", "3", stdin=text)
    assert (status, err) == (0, "")
    piped = np.array(csv_rows(out), dtype=np.float64)
    (tmp_path / "p.csv").write_text(float32_text(points).replace(" ", ","))
    status, out, _ = cluster(tmp_path / "p.csv", "-k", "4", "--seed", "3")
    from_file = np.array(csv_rows(out), dtype=np.float64)
    assert status == 0 and piped.shape == (200, 5)
    np.testing.assert_array_equal(piped, from_file)
    np.testing.assert_array_equal(piped[:, :3].astype(np.float32), points)


def test_labels_equal_the_programs_report(run_program, tmp_path):
    points = grouped_points(600, 5, 6, seed=11)
    report = as136.read_report(run_program(float32_text(points), 5, 6, 100))
    assert report.ifault == 0
    names = ",".join(f"m{j}" for j in range(5))
    (tmp_path / "p.csv").write_text(names + "\n" + float32_text(points).replace(" ", ","))
    status, out, err = cluster(tmp_path / "p.csv", "-k", "6", "--init", "round-robin",
                               "--max-iter", "100")
    assert (status, err) == (0, "")
    rows = csv_rows(out)
    assert rows[0][-2:] == ["cluster", "second_cluster"]
    labels = np.array([row[-2:] for row in rows[1:]], dtype=np.int32)
    np.testing.assert_array_equal(labels[:, 0], report.IC1)
    np.testing.assert_array_equal(labels[:, 1], report.IC2)


# Data with one bad value; the line and column that the message must name.
BAD_VALUES = [
    ("a,b\n1,2\n3,4\n5,x\n", "4:2", "'x' is not a number (column 'b')"),
    ("1 2\n3 4\n\n\n5 6 7\n8 nine\n", "5", "3 values where the first row has 2"),
    ("1,2\n3,\n", "2:2", "'' is not a number"),
    ("a\tb\n1\t2\n\n3\tnan\n", "4:2", "'nan' is not a number (column 'b')"),
    ("1 2\n3 1e39\n", "2:2", "beyond the single-precision range"),
    ("1 2\n3 1_0\n", "2:2", "'1_0' is not a number"),
]


@pytest.mark.parametrize("text,where,why", BAD_VALUES)
def test_bad_value_named_by_line_and_column(tmp_path, text, where, why):
    (tmp_path / "bad.txt").write_text(text)
    status, out, err = cluster("bad.txt", "-k", "2", cwd=tmp_path)
    assert (status, out) == (1, "")
    assert err.startswith(f"as136-cluster: bad.txt:{where}: ") and why in err


def test_missing_file_and_no_data(tmp_path):
    status, out, err = cluster(tmp_path / "nosuch.csv", "-k", "2")
    assert (status, out) == (1, "") and "nosuch.csv: No such file or directory" in err
    assert not (tmp_path / "nosuch.csv").exists()
    status, out, err = cluster("-", "-k", "2", stdin="a,b\n\n")
    assert (status, out) == (1, "") and "no rows of data" in err
    # As many clusters as rows, for one k and at the end of a range.
    for k in ("6", "2..6"):
        status, out, err = cluster("-", "-k", k, stdin=SIX_ROWS)
        assert (status, out, err) == (1, "", "as136-cluster: 6 clusters need more than 6 rows\n")


def test_columns_and_pandas_index(tmp_path):
    """pandas's index and a text column are left out by default; --columns chooses by name,
    number or range, and the clusters are those of the chosen values."""
    rng = np.random.default_rng(8)
    points = grouped_points(120, 2, 3, seed=8)
    noise = rng.uniform(-1000, 1000, size=120)  # would decide the clusters if it were read
    lines = [",x,y,label,noise"] + [f'{i},{x:.9g},{y:.9g},"n,{i}",{z:.9g}'
                                   for i, ((x, y), z) in enumerate(zip(points, noise))]
    (tmp_path / "p.csv").write_text("\n".join(lines) + "\n")
    expected = as136.HartiganWong(3, init="round-robin").fit(points).labels_ + 1
    for columns in ("x,y", "2-3", "2,y"):
        status, out, err = cluster("p.csv", "-k", "3", "--init", "round-robin", "--columns",
                                   columns, cwd=tmp_path)
        assert (status, err) == (0, "")
        rows = csv_rows(out)
        assert rows[0] == ["", "x", "y", "label", "noise", "cluster", "second_cluster"]
        assert rows[1][3] == "n,0"
        np.testing.assert_array_equal([int(row[5]) for row in rows[1:]], expected)
    # By default the index and the text column are left out, the noise read.
    status, out, _ = cluster("p.csv", "-k", "3", "--init", "round-robin", cwd=tmp_path)
    with_noise = np.column_stack((points, noise.astype(np.float32)))
    expected = as136.HartiganWong(3, init="round-robin").fit(with_noise).labels_ + 1
    assert status == 0
    np.testing.assert_array_equal([int(row[5]) for row in csv_rows(out)[1:]], expected)


def test_header_forced_and_refused(tmp_path):
    (tmp_path / "n.txt").write_text("1 2\n3 4\n10 11\n12 13\n")
    status, out, _ = cluster("n.txt", "-k", "2", "--header", cwd=tmp_path)
    rows = csv_rows(out)
    assert status == 0 and rows[0] == ["1", "2", "cluster", "second_cluster"] and len(rows) == 4
    (tmp_path / "h.txt").write_text("a b\n3 4\n10 11\n12 13\n")
    status, out, err = cluster("h.txt", "-k", "2", "--no-header", "--columns", "1-2",
                               cwd=tmp_path)
    assert (status, out) == (1, "") and "h.txt:1:1: 'a' is not a number" in err


def test_verbose_goes_to_standard_error(tmp_path):
    (tmp_path / "six.csv").write_text(SIX_ROWS)
    status, out, err = cluster("six.csv", "-k", "2", "-v", cwd=tmp_path)
    assert status == 0 and len(csv_rows(out)) == 7
    assert "pass 1" in err.lower() and "converged" in err.lower()


def test_verbose_sweep_says_each_fit(tmp_path):
    """With a range of k, a line on standard error as each (k, start) fit ends; the table alone
    on standard output."""
    (tmp_path / "six.csv").write_text(SIX_ROWS)
    status, out, err = cluster("six.csv", "-k", "2..3", "--n-init", "2", "-v", cwd=tmp_path)
    assert status in (0, 3, 4) and out.split()[:4] == ["k", "inertia", "silhouette", "stop"]
    said = sorted(line.split(":")[0] for line in err.splitlines() if line.startswith("k = "))
    assert said == [f"k = {k}, start {s} of 2" for k in (2, 3) for s in (1, 2)]
    status, _, quiet = cluster("six.csv", "-k", "2..3", "--n-init", "2", cwd=tmp_path)
    assert not any(line.startswith("k = ") for line in quiet.splitlines())
