"""The two front ends on the same data: the program's report against the estimator's fit from
the round-robin start. Labels, second labels, sizes and centres must agree exactly. Both run the
same engine, and the initial partition expected here is the package's own, so this shows that the
front ends read, start, run and report alike, not that the clustering is right."""

import pathlib
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

import as136
from as136 import _engine
from conftest import float32_text


def fit_like_program(points, k, iterations):
    """The fitted estimator, and whether it warned that the iteration limit was reached.
    REQUIRES: the start leaves no cluster empty."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fitted = as136.HartiganWong(k, init="round-robin", max_iter=iterations).fit(points)
    return fitted, any(issubclass(w.category, ConvergenceWarning) for w in caught)


def as_printed(centres):
    """The centres as the report prints them, read back: the values of the report's fields."""
    fields = _engine.format_reals(np.ascontiguousarray(centres, dtype=np.float32))
    return np.array([float(f) for f in fields], dtype=np.float32).reshape(centres.shape)


def assert_matches_report(fitted, warned, report, points):
    m, n = points.shape
    assert (report.m, report.n, report.k) == (m, n, fitted.n_clusters)
    initial = _engine.initial_partition(points, fitted.n_clusters)
    np.testing.assert_array_equal(report.initial_NC, initial[1])
    np.testing.assert_array_equal(report.initial_C.view(np.int32), as_printed(initial[2]).view(np.int32))
    assert report.ifault == (2 if warned else 0)
    np.testing.assert_array_equal(report.IC1, fitted.labels_ + 1)
    np.testing.assert_array_equal(report.IC2, fitted.second_labels_ + 1)
    np.testing.assert_array_equal(report.NC, fitted.cluster_sizes_)
    # Same bits of every printed field: the centres rendered as the program renders them.
    np.testing.assert_array_equal(report.C.view(np.int32),
                                  as_printed(fitted.cluster_centers_).view(np.int32))


# m, n, k, iter: small and large k, one coordinate, records long enough for continuation lines
# (n = 70), and iteration limits the runs reach.
CASES = [(40, 2, 3, 50), (300, 5, 8, 100), (500, 1, 4, 100), (120, 70, 5, 100),
         (1000, 10, 20, 100), (250, 3, 6, 1), (250, 3, 6, 2), (60, 4, 2, 10)]


def clustered_points(kind, m, n, k, seed):
    """m float32 points in k groups, most of point i's in group i mod k: the round-robin start
    then begins near the groups instead of at k nearly equal centres, one of which may win no
    point at all. The groups are normal spreads, boxes of uniform spread, or normal spreads whose
    coordinates differ in scale by up to 10^6."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(k, n))
    group = np.where(rng.random(m) < 0.7, np.arange(m) % k, rng.integers(0, k, size=m))
    if kind == "blobs":
        points = centres[group] + rng.normal(scale=rng.uniform(0.5, 4.0), size=(m, n))
    elif kind == "boxes":
        points = centres[group] + rng.uniform(-5, 5, size=(m, n))
    else:
        points = (centres[group] + rng.normal(size=(m, n))) * 10.0 ** rng.integers(-3, 4, size=n)
    return points.astype(np.float32)


@pytest.mark.parametrize("m,n,k,iterations", CASES)
@pytest.mark.parametrize("kind", ["blobs", "boxes", "scaled blobs"])
def test_random_data_same_from_both_front_ends(run_program, m, n, k, iterations, kind):
    points = clustered_points(kind, m, n, k, seed=m * n * k + iterations + len(kind))
    report = as136.read_report(run_program(float32_text(points), n, k, iterations))
    if report.ifault == 1:
        # The round-robin centres may still lie close enough together that one wins no point.
        empty = np.flatnonzero(report.NC == 0)[0]
        with pytest.raises(as136.EmptyClusterError, match=f"cluster {empty} received no point"):
            as136.HartiganWong(k, init="round-robin", max_iter=iterations).fit(points)
        return
    assert_matches_report(*fit_like_program(points, k, iterations), report, points)


def test_iris_same_from_both_front_ends(run_program):
    """The iris measurements that scikit-learn ships, written as the csv gives them."""
    import sklearn.datasets
    csv = pathlib.Path(sklearn.datasets.__file__).parent / "data" / "iris.csv"
    rows = [line.split(",")[:4] for line in csv.read_text().splitlines()[1:] if line]
    text = "".join(" ".join(row) + "\n" for row in rows)
    points = np.array(rows, dtype=np.float64)  # rounded to float32 by the estimator
    for k in (2, 3, 5):
        report = as136.read_report(run_program(text, 4, k, 100))
        assert report.ifault == 0 and report.m == 150
        assert_matches_report(*fit_like_program(points, k, 100), report, points.astype(np.float32))
