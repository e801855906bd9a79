"""HartiganWong: what a fit leaves, the starts, the outcomes made into errors and warnings."""

import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
from sklearn.cluster import kmeans_plusplus
from sklearn.exceptions import ConvergenceWarning

import as136
from as136 import _engine
from conftest import blobs


def running_means(points, labels, k):
    """Cluster means by the engine's rule: float32 running sums in point order, each addition
    done in double precision, then one division by the count."""
    sums = np.zeros((k, points.shape[1]), dtype=np.float32)
    for point, label in zip(points, labels):
        sums[label] = (sums[label].astype(np.float64) + point.astype(np.float64)).astype(np.float32)
    counts = np.bincount(labels, minlength=k)
    return (sums.astype(np.float64) / counts[:, None]).astype(np.float32)


@pytest.fixture(scope="module")
def data():
    return blobs(np.random.default_rng(7), 400, 3, 5, spread=2.5)


def test_round_robin_start_by_hand():
    points = np.arange(14, dtype=np.float32).reshape(7, 2) ** 2
    IC1, NC, C = _engine.initial_partition(points, 3)
    np.testing.assert_array_equal(IC1, [1, 2, 3, 1, 2, 3, 1])
    np.testing.assert_array_equal(NC, [3, 2, 2])
    np.testing.assert_array_equal(C[0], np.float32((points[0] + points[3] + points[6]) / 3))
    np.testing.assert_array_equal(C[2], np.float32((points[2] + points[5]) / 2))


@pytest.mark.parametrize("init", ["round-robin", "k-means++"])
def test_fit_leaves_a_hartigan_wong_partition(data, init):
    fitted = as136.HartiganWong(5, init=init, random_state=0).fit(data)
    m, k = len(data), 5
    labels, second = fitted.labels_, fitted.second_labels_
    assert labels.shape == second.shape == (m,)
    assert ((0 <= labels) & (labels < k) & (0 <= second) & (second < k) & (labels != second)).all()
    np.testing.assert_array_equal(fitted.cluster_sizes_, np.bincount(labels, minlength=k))
    # Centres are the means of the final clusters, to the bit.
    np.testing.assert_array_equal(fitted.cluster_centers_, running_means(data, labels, k))
    wss = [((data[labels == l].astype(np.float64) - fitted.cluster_centers_[l]) ** 2).sum()
           for l in range(k)]
    np.testing.assert_allclose(fitted.wss_, wss, rtol=1e-5)
    assert fitted.inertia_ == pytest.approx(sum(wss), rel=1e-5)
    # No single transfer lowers the total: the cost of taking a point out of its cluster is at
    # most the cost of adding it to any other.
    d = ((data[:, None, :].astype(np.float64) - fitted.cluster_centers_[None]) ** 2).sum(axis=2)
    sizes = fitted.cluster_sizes_.astype(np.float64)
    removal = np.where(sizes[labels] > 1, sizes[labels] / (sizes[labels] - 1), np.inf) \
        * d[np.arange(m), labels]
    addition = sizes / (sizes + 1) * d
    addition[np.arange(m), labels] = np.inf
    assert (removal <= addition.min(axis=1) * (1 + 1e-5)).all()
    # The second cluster is the cheapest other cluster to move to.
    np.testing.assert_allclose(addition[np.arange(m), second], addition.min(axis=1), rtol=1e-5)
    assert fitted.n_iter_ >= 1 and fitted.n_features_in_ == 3


def test_predict_transform_score(data):
    fitted = as136.HartiganWong(5, random_state=1).fit(data)
    np.testing.assert_array_equal(fitted.fit_predict(data), fitted.labels_)
    probes = np.vstack([data[:50], fitted.cluster_centers_])
    distances = fitted.transform(probes)
    assert distances.shape == (55, 5)
    np.testing.assert_array_equal(fitted.predict(probes), distances.argmin(axis=1))
    np.testing.assert_array_equal(fitted.predict(fitted.cluster_centers_), np.arange(5))
    assert fitted.score(probes) == pytest.approx(-(distances.min(axis=1) ** 2).sum())
    # A point midway between two centres goes to the lower cluster number.
    line = np.array([[0.0], [2.0], [10.0], [12.0]], dtype=np.float32)
    two = as136.HartiganWong(2, init=np.array([[1.0], [11.0]])).fit(line)
    assert two.predict(np.array([[6.0]])).tolist() == [0]
    assert two.predict(np.array([[6.5]])).tolist() == [1]


def test_n_iter_is_the_number_of_passes(data):
    passes = as136.HartiganWong(5, init="round-robin").fit(data).n_iter_
    assert passes > 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        exact = as136.HartiganWong(5, init="round-robin", max_iter=passes).fit(data)
    with pytest.warns(ConvergenceWarning, match="max_iter=%d" % (passes - 1)):
        short = as136.HartiganWong(5, init="round-robin", max_iter=passes - 1).fit(data)
    assert exact.n_iter_ == passes and short.n_iter_ == passes - 1


def test_starts(data):
    # Centres given as an array run exactly as the start that produced them.
    centres = _engine.initial_partition(data, 5)[2]
    given = as136.HartiganWong(5, init=centres.astype(np.float64)).fit(data)
    robin = as136.HartiganWong(5, init="round-robin").fit(data)
    np.testing.assert_array_equal(given.labels_, robin.labels_)
    np.testing.assert_array_equal(given.cluster_centers_, robin.cluster_centers_)
    # Several k-means++ starts keep the lowest sum of squares among the same draws run alone,
    # and of equally good ones the first. Here all four end in the same partition under other
    # cluster numbers, so only the first start's labels tell which one was kept.
    best = as136.HartiganWong(5, n_init=4, random_state=3).fit(data)
    rng = np.random.RandomState(3)
    alone = [as136.HartiganWong(5, init=kmeans_plusplus(data, 5, random_state=rng)[0]).fit(data)
             for _ in range(4)]
    assert best.inertia_ == min(f.inertia_ for f in alone)
    tied = [f for f in alone if f.inertia_ == best.inertia_]
    assert len({tuple(f.labels_) for f in tied}) > 1, "no tie with other labels to choose from"
    np.testing.assert_array_equal(best.labels_, tied[0].labels_)
    np.testing.assert_array_equal(best.cluster_centers_, tied[0].cluster_centers_)
    again = as136.HartiganWong(5, n_init=4, random_state=3).fit(data)
    np.testing.assert_array_equal(again.labels_, best.labels_)


def test_float64_input_is_rounded_to_float32(data):
    wide = data.astype(np.float64) + 1e-12  # lost when rounded to float32
    a = as136.HartiganWong(5, init="round-robin").fit(wide)
    b = as136.HartiganWong(5, init="round-robin").fit(data)
    np.testing.assert_array_equal(a.labels_, b.labels_)
    np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)
    assert a.cluster_centers_.dtype == np.float32


BAD = [
    (dict(n_clusters=0), None, "n_clusters == 0, must be >= 1"),
    (dict(n_clusters=10), None, "less than the number of points, n_samples=10"),
    (dict(n_clusters=3, init="forgy"), None, "init must be"),
    (dict(n_clusters=3, init=np.zeros((2, 2))), None, r"expected \(3, 2\)"),
    (dict(n_clusters=3, max_iter=0), None, "max_iter == 0, must be >= 1"),
    (dict(n_clusters=3, n_init=0), None, "n_init == 0, must be >= 1"),
    (dict(n_clusters=3), (0, np.nan), "NaN"),
    (dict(n_clusters=3), (1, np.inf), "infinity"),
    (dict(n_clusters=3), (2, 1e39), "single-precision range"),
]


@pytest.mark.parametrize("params,bad_value,message", BAD)
def test_refused_before_anything_runs(params, bad_value, message):
    X = np.arange(20, dtype=np.float64).reshape(10, 2)
    if bad_value is not None:
        X[bad_value[0], 0] = bad_value[1]
    with pytest.raises(ValueError, match=message):
        as136.HartiganWong(**params).fit(X)


def test_k_just_below_m_is_accepted():
    X = np.arange(20, dtype=np.float32).reshape(10, 2) ** 2
    fitted = as136.HartiganWong(9, random_state=0).fit(X)
    assert sorted(fitted.cluster_sizes_) == [1] * 8 + [2]


def test_empty_cluster_is_an_error_that_suggests_another_start():
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    far = np.array([[0.5, 0.5], [50.0, 50.0], [60.0, 60.0]])
    with pytest.raises(as136.EmptyClusterError,
                       match="cluster 1 received no point.*another start") as raised:
        as136.HartiganWong(3, init=far).fit(X)
    assert raised.value.cluster == 1


def test_threads_give_the_same_result(data):
    """The engine runs without the interpreter's lock; fits in parallel threads keep to their
    own data."""
    expected = as136.HartiganWong(5, init="round-robin").fit(data).labels_
    results = [None] * 4

    def fit(slot):
        results[slot] = as136.HartiganWong(5, init="round-robin").fit(data).labels_

    threads = [threading.Thread(target=fit, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    for labels in results:
        np.testing.assert_array_equal(labels, expected)


def test_numpy_2_is_refused_by_a_module_that_cannot_read_it():
    """A module built with a pybind11 older than 2.12 reads numpy 2's arrays wrongly: the
    package refuses to load beside numpy 2 then, and loads when the module reads them."""
    code = "import numpy; numpy.__version__ = '2.1.0'; import as136; print(as136.__version__)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    if _engine.reads_numpy_2:
        assert done.returncode == 0 and done.stdout == as136.__version__ + "\n", done.stderr
    else:
        assert done.returncode == 1
        assert (f"built with pybind11 {_engine.pybind11_version}, which cannot read the arrays "
                "of numpy 2.1.0" in done.stderr)
