"""as136.sweep: the best clustering of each k, the same wherever the fits run."""

import logging

import numpy as np
import pytest
from sklearn.base import clone

import as136
from as136._sweep import elbow
from conftest import blobs


@pytest.fixture(scope="module")
def points():
    return blobs(np.random.default_rng(3), 400, 3, 5, spread=2.0)


def assert_same_sweep(a, b):
    """Value for value: the table, the elbow and every k's clustering."""
    assert a.table.keys() == b.table.keys()
    for column in a.table:
        np.testing.assert_array_equal(np.asarray(a.table[column]), np.asarray(b.table[column]))
    assert a.elbow == b.elbow
    assert a.best_estimators.keys() == b.best_estimators.keys()
    for k, fitted in a.best_estimators.items():
        other = b.best_estimators[k]
        assert (fitted is None) == (other is None)
        if fitted is not None:
            np.testing.assert_array_equal(fitted.labels_, other.labels_)
            np.testing.assert_array_equal(fitted.second_labels_, other.second_labels_)
            np.testing.assert_array_equal(fitted.cluster_centers_.view(np.int32),
                                          other.cluster_centers_.view(np.int32))
            assert fitted.inertia_ == other.inertia_


def test_same_result_on_any_number_of_threads(points):
    one = as136.sweep(points, range(2, 8), n_init=4, random_state=7, n_jobs=1)
    two = as136.sweep(points, range(2, 8), n_init=4, random_state=7, n_jobs=2)
    assert_same_sweep(one, two)
    assert list(one.table["k"]) == list(range(2, 8))


def test_each_row_is_its_best_estimator(points):
    result = as136.sweep(points, [2, 4, 6], n_init=5, random_state=1)
    one_start = as136.sweep(points, [2, 4, 6], n_init=1, random_state=1)
    for row, k in enumerate(result.table["k"]):
        fitted = result.best_estimators[k]
        assert fitted.n_clusters == k
        assert result.table["inertia"][row] == fitted.inertia_
        assert result.table["n_iter"][row] == fitted.n_iter_
        assert result.table["stop_reason"][row] == fitted.stop_reason_ == "converged"
        assert -1 <= result.table["silhouette"][row] <= 1
        # Start 0 is the same in both sweeps: the best of five is no worse than it.
        assert fitted.inertia_ <= one_start.table["inertia"][row]
        # A clone fitted again gives the same clustering.
        again = clone(fitted).fit(points)
        np.testing.assert_array_equal(again.labels_, fitted.labels_)
        assert again.inertia_ == fitted.inertia_


def fits_said(text):
    """The (k, start) of each progress line of a verbose sweep, and its sum of squares."""
    said = {}
    for line in text.splitlines():
        head, what = line.split(": ", 1)
        k, start = head.removeprefix("k = ").split(", start ")
        key = (int(k), int(start.split(" of ")[0]))
        assert key not in said
        said[key] = float(what.split()[-1])
    return said


def test_verbose_says_each_fit_here_and_on_dask(points, capsys, dask_client):
    """A line for every (k, start) fit; each k's lowest sum is the table's inertia."""
    for client in (None, dask_client):
        quiet = as136.sweep(points, [2, 3, 4], n_init=3, random_state=5, client=client)
        assert capsys.readouterr().out == ""
        result = as136.sweep(points, [2, 3, 4], n_init=3, random_state=5, client=client,
                             verbose=1)
        assert_same_sweep(quiet, result)
        said = fits_said(capsys.readouterr().out)
        assert sorted(said) == [(k, s) for k in (2, 3, 4) for s in (1, 2, 3)]
        for row, k in enumerate(result.table["k"]):
            assert min(said[(k, s)] for s in (1, 2, 3)) == float(
                f"{result.table['inertia'][row]:.9g}")


def test_a_k_without_clustering():
    # Round robin over 0, 0, 10, 10 leaves cluster 2 empty (both centres at 5); one cluster
    # always has its mean.
    result = as136.sweep(np.array([[0.0], [0.0], [10.0], [10.0]]), [1, 2], init="round-robin")
    assert list(result.table["stop_reason"]) == ["converged", "empty cluster"]
    assert result.table["inertia"][0] == 100.0 and np.isnan(result.table["inertia"][1])
    assert result.best_estimators[2] is None and result.elbow is None


def test_silhouette_on_a_sample_of_many_points(points):
    """The silhouette of more points than silhouette_sample is taken on a sample drawn from
    random_state: another value than on every point, the same in every sweep with that
    random_state; of fewer points, on every point."""
    from sklearn.metrics import silhouette_score
    ks = [3, 5]
    whole = as136.sweep(points, ks, n_init=2, random_state=4)
    sampled = as136.sweep(points, ks, n_init=2, random_state=4, silhouette_sample=60)
    again = as136.sweep(points, ks, n_init=2, random_state=4, silhouette_sample=60)
    for row, k in enumerate(ks):
        labels = whole.best_estimators[k].labels_
        assert whole.table["silhouette"][row] == silhouette_score(points, labels)
        np.testing.assert_array_equal(sampled.best_estimators[k].labels_, labels)
    assert np.all(sampled.table["silhouette"] != whole.table["silhouette"])
    np.testing.assert_array_equal(sampled.table["silhouette"], again.table["silhouette"])


@pytest.mark.parametrize("ks,inertia,expected", [
    # Scaled: the points of k = 2..4 lie 0.61, 0.47 and 0.24 below the chord.
    ([1, 2, 3, 4, 5], [100, 20, 10, 8, 7], 2),
    ([5, 3, 1, 4, 2], [7, 10, 100, 8, 20], 2),          # any order of k
    ([1, 2, 3, 4, 5], [10, 8, 6, 4, 2], None),          # a straight line has no elbow
    ([1, 2, 3, 4], [10, 9.9, 9.8, 1], None),            # above the chord everywhere
    ([2, 3], [10, 1], None),                            # too few points
    ([1, 2, 3, 4, 5], [100, np.nan, 10, 8, 7], 3),      # a k without clustering is passed over
])
def test_elbow(ks, inertia, expected):
    assert elbow(ks, inertia) == expected


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster, timeout=120) as client:
        yield client


def test_dask_cluster_sweep_equals_local_sweep(points, dask_client):
    workers = dask_client.scheduler_info()["workers"]
    assert len(workers) == 2 and all(w.startswith("tcp://127.0.0.1:") for w in workers)
    local = as136.sweep(points, range(2, 7), n_init=3, random_state=11)
    remote = as136.sweep(points, range(2, 7), n_init=3, random_state=11, client=dask_client)
    assert_same_sweep(local, remote)
    # The fits ran on the workers: each imported the package there.
    assert all(dask_client.run(lambda: "as136._estimator" in __import__("sys").modules).values())


def test_grid_search_on_dask_workers(points, dask_client):
    import joblib
    from distributed import get_task_stream
    from sklearn.model_selection import GridSearchCV
    grid = {"n_clusters": [2, 3, 5], "init": ["k-means++", "random"]}
    here = GridSearchCV(as136.HartiganWong(random_state=0), grid, cv=3).fit(points)
    with get_task_stream(dask_client) as tasks, joblib.parallel_backend("dask"):
        there = GridSearchCV(as136.HartiganWong(random_state=0), grid, cv=3).fit(points)
    # The fits ran as tasks on the cluster's workers.
    workers = set(dask_client.scheduler_info()["workers"])
    assert tasks.data and {task["worker"] for task in tasks.data} <= workers
    np.testing.assert_array_equal(here.cv_results_["mean_test_score"],
                                  there.cv_results_["mean_test_score"])
    assert here.best_params_ == there.best_params_
    np.testing.assert_array_equal(here.best_estimator_.labels_, there.best_estimator_.labels_)
