"""HartiganWong as a scikit-learn user meets it: one cluster, the inertia in double precision,
predict and transform on new points, the input copied or read in place, the forms of init and
n_init, the parameters that make no sense here, and several starts at once."""

import os
import re
import signal
import threading
import warnings

import numpy as np
import pytest
from sklearn.cluster import kmeans_plusplus
from sklearn.exceptions import ConvergenceWarning, DataConversionWarning
from sklearn.metrics import adjusted_rand_score

import as136
from as136 import _engine
from conftest import blobs


def sequential_squared_distances(points, centres):
    """m x k squared distances: each summed over the coordinates in increasing order in double
    precision from the float32 values, as the engine sums them."""
    points = points.astype(np.float32).astype(np.float64)
    centres = centres.astype(np.float64)
    total = np.zeros((points.shape[0], centres.shape[0]))
    for j in range(points.shape[1]):
        total += (points[:, j, None] - centres[None, :, j]) ** 2
    return total


def sum_in_order(values):
    """The sum of `values` added one after another in double precision (cumsum adds in order)."""
    return float(np.cumsum(np.asarray(values, dtype=np.float64))[-1])


@pytest.fixture(scope="module")
def data():
    return blobs(np.random.default_rng(19), 600, 3, 4, spread=2.0)


# ---- One cluster -------------------------------------------------------------------------------

def test_one_cluster_is_the_mean_of_all_points():
    # Far from 0, so that a running single-precision sum rounds differently from a pairwise or
    # a double-precision one.
    data = (1000 + np.random.default_rng(4).normal(size=(3000, 3))).astype(np.float32)
    fitted = as136.HartiganWong(1).fit(data)
    m, n = data.shape
    assert (fitted.labels_ == 0).all() and (fitted.second_labels_ == -1).all()
    assert fitted.cluster_sizes_.tolist() == [m] and fitted.n_iter_ == 0
    assert fitted.stop_reason_ == "converged"
    # The engine's mean: float32 running sums in point order, each addition in double, then one
    # division in double rounded to float32.
    sums = np.zeros(n, dtype=np.float32)
    for point in data:
        sums = (sums.astype(np.float64) + point.astype(np.float64)).astype(np.float32)
    mean = (sums.astype(np.float64) / m).astype(np.float32)
    np.testing.assert_array_equal(fitted.cluster_centers_, [mean])
    # The inertia: the total sum of squares in double, point after point.
    squares = sequential_squared_distances(data, fitted.cluster_centers_)[:, 0]
    assert fitted.inertia_ == sum_in_order(squares)
    # The engine's own sum: coordinate after coordinate, each over the points, rounded to
    # float32 at each addition.
    wss = np.float32(0)
    for j in range(n):
        for x in data[:, j]:
            d = np.float64(x) - np.float64(mean[j])
            wss = np.float32(np.float64(wss) + d * d)
    np.testing.assert_array_equal(fitted.wss_, [wss])
    np.testing.assert_array_equal(fitted.predict(data[:7]), np.zeros(7))


def test_one_cluster_of_one_point_and_an_elbow_curve(data):
    point = np.array([[1.5, -2.0]])
    fitted = as136.HartiganWong(1).fit(point)
    np.testing.assert_array_equal(fitted.cluster_centers_, np.float32(point))
    assert fitted.inertia_ == 0.0
    # From k = 1 on, as an elbow curve is drawn: every fit works, and four blobs explain far
    # more than one centre.
    inertias = [as136.HartiganWong(k, random_state=0).fit(data).inertia_ for k in (1, 2, 4)]
    assert inertias[0] > inertias[1] > inertias[2]
    with pytest.raises(ValueError, match="expected \\(1, 3\\)"):
        as136.HartiganWong(1, init=np.zeros((2, 3))).fit(data)


# ---- The inertia ------------------------------------------------------------------------------

def test_inertia_is_the_double_sum_over_the_labels():
    # Around 1000 apart, with squares of about 1e3 per point and 30 000 points: a float32 running
    # sum of the squares loses its last digits, the double sum does not.
    rng = np.random.default_rng(5)
    points = (rng.normal(scale=10.0, size=(30000, 2)) + rng.integers(0, 3, 30000)[:, None] * 1000.0)
    fitted = as136.HartiganWong(3, init="round-robin").fit(points)
    distances = sequential_squared_distances(points, fitted.cluster_centers_)
    assert fitted.inertia_ == sum_in_order(distances[np.arange(len(points)), fitted.labels_])
    assert float(np.sum(fitted.wss_, dtype=np.float64)) == pytest.approx(fitted.inertia_, rel=1e-5)


# ---- What single precision keeps of X ---------------------------------------------------------

def two_groups_far_from_zero(rng, m=600):
    """Two groups 0.5 apart around 1e7, where float32 steps by 1, and their truth."""
    truth = rng.integers(0, 2, m)
    return 1e7 + 0.5 * truth + rng.normal(scale=0.01, size=m), truth


# Column values that single precision cannot tell apart, and what the warning must say.
LOST = [
    (lambda rng: two_groups_far_from_zero(rng)[0][:, None],
     r"column 0 of X: its values lie around 1e\+07 and spread over 0.5\d*, where single "
     "precision steps by 1"),
    # 100 values 0.001 apart at 1e7 all round to 1e7; with 0 among them the spread is wide.
    (lambda rng: np.column_stack([rng.normal(size=101),
                                  np.append(1e7 + 0.001 * np.arange(100), 0.0)]),
     "column 1 of X: rounding merges 101 distinct values into 2"),
    (lambda rng: np.column_stack([two_groups_far_from_zero(rng)[0]] * 3),
     r"column 0 of X \(and 2 more columns\)"),
]


@pytest.mark.parametrize("make,message", LOST)
def test_precision_lost_to_float32_is_warned(make, message):
    X = make(np.random.default_rng(3))
    with pytest.warns(DataConversionWarning, match=message + ".*Centre the data"):
        as136.HartiganWong(2, random_state=0).fit(X)


def test_centring_as_the_warning_says_recovers_the_groups():
    X, truth = two_groups_far_from_zero(np.random.default_rng(3))
    X = X[:, None]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataConversionWarning)
        centred = as136.HartiganWong(2, random_state=0).fit(X - X.mean(axis=0))
    assert adjusted_rand_score(truth, centred.labels_) == 1.0


# Data that single precision holds well enough: no warning.
KEPT = [
    lambda rng: blobs(rng, 500, 3, 4).astype(np.float64),
    # Spread 1 at 1000, where float32 steps by 6e-5: 16 000 steps.
    lambda rng: 1000 + rng.uniform(size=(500, 2)),
    # Seven values, each as three neighbouring doubles, as arithmetic leaves them: 21 distinct
    # values that single precision rightly merges into seven.
    lambda rng: (lambda tenths: tenths + np.tile([-1, 0, 1], 167) * np.spacing(tenths))(
        1 + np.arange(501) % 7 * 0.1)[:, None],
    # float32 input far from zero is not rounded: nothing is lost here.
    lambda rng: two_groups_far_from_zero(rng)[0][:, None].astype(np.float32),
    # Counts and codes.
    lambda rng: rng.integers(0, 10**6, size=(500, 3)).astype(np.float64),
]


@pytest.mark.parametrize("make", KEPT)
def test_ordinary_data_gives_no_precision_warning(make):
    X = make(np.random.default_rng(5))
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataConversionWarning)
        as136.HartiganWong(2, random_state=0).fit(X)


def test_data_whose_squares_overflow_warn_once_in_our_words():
    X = np.random.default_rng(0).normal(size=(500, 3)) * 1e20
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fitted = as136.HartiganWong(3, random_state=0).fit(X)
    assert [w.category for w in caught] == [ConvergenceWarning]
    assert "beyond the single-precision range" in str(caught[0].message)
    assert fitted.stop_reason_ == "non-finite transfer"


# ---- predict, transform, score ----------------------------------------------------------------

@pytest.mark.parametrize("dtype,order", [(np.float32, "C"), (np.float64, "C"), (np.float64, "F")])
def test_predict_transform_score_on_many_blocks(data, dtype, order):
    fitted = as136.HartiganWong(4, random_state=2).fit(data)
    probes = np.asarray(np.random.default_rng(1).uniform(-15, 15, size=(20000, 3)), dtype=dtype,
                        order=order)
    exact = sequential_squared_distances(probes, fitted.cluster_centers_)
    labels = fitted.predict(probes)
    # Each label is the nearest centre, the lowest one among equals.
    np.testing.assert_array_equal(labels, exact.argmin(axis=1))
    np.testing.assert_array_equal(fitted.transform(probes), np.sqrt(exact))
    assert fitted.score(probes) == pytest.approx(-exact.min(axis=1).sum(), rel=1e-12)
    # float64 values are rounded to float32 first, as in fit.
    np.testing.assert_array_equal(labels, fitted.predict(probes.astype(np.float32)))


def test_predict_refuses_what_float32_cannot_hold(data):
    fitted = as136.HartiganWong(4, random_state=2).fit(data)
    probes = np.zeros((3000, 3))
    probes[2500, 1] = 1e39
    for method in (fitted.predict, fitted.transform, fitted.score):
        with pytest.raises(ValueError, match="single-precision range"):
            method(probes)


# ---- The input copied, or read in place -------------------------------------------------------

def test_copy_x_gives_the_engine_a_copy_of_its_own(data):
    """An init callable sees what the engine will read: with copy_x=True a copy, so that
    changing X meanwhile changes nothing; with copy_x=False the caller's own array."""
    start = kmeans_plusplus(data, 4, random_state=0)[0]
    expected = as136.HartiganWong(4, init=start).fit(data)

    def spoiling_init(points, k, random_state):
        seen.append(points)
        if copy_x:
            X[:] = 0.0  # as another thread might write, while fit runs
        return start

    for copy_x in (True, False):
        X = data.copy()
        seen = []
        fitted = as136.HartiganWong(4, init=spoiling_init, n_init=1, copy_x=copy_x).fit(X)
        assert np.shares_memory(seen[0], X) is (not copy_x)
        if copy_x:
            np.testing.assert_array_equal(fitted.labels_, expected.labels_)
            np.testing.assert_array_equal(fitted.cluster_centers_, expected.cluster_centers_)
    # And fit itself leaves X as it was.
    X = data.copy()
    as136.HartiganWong(4, copy_x=False, random_state=0).fit(X)
    np.testing.assert_array_equal(X, data)


# ---- init and n_init --------------------------------------------------------------------------

def test_init_callable_is_called_as_scikit_learn_calls_it(data):
    calls = []

    def init(points, k, random_state):
        calls.append((points.dtype, k, type(random_state).__name__))
        return random_state.permutation(points)[:k].astype(np.float64)

    fitted = as136.HartiganWong(4, init=init, random_state=8).fit(data)
    # n_init="auto" makes 10 starts for a callable, each drawn from the one RandomState.
    assert calls == [(np.float32, 4, "RandomState")] * 10
    draws = np.random.RandomState(8)
    alone = [as136.HartiganWong(4, init=draws.permutation(data)[:4]).fit(data)
             for _ in range(10)]
    assert fitted.inertia_ == min(f.inertia_ for f in alone)
    with pytest.raises(ValueError, match="centres returned by init.*expected \\(4, 3\\)"):
        as136.HartiganWong(4, init=lambda X, k, rs: X[:3]).fit(data)


def test_init_random_takes_distinct_rows_as_kmeans_draws_them(data, monkeypatch):
    """Each start is the first k rows of a permutation of X drawn from the one RandomState, as
    KMeans draws its random starts; "auto" makes 10 of them, and the best run is kept."""
    engine_run = _engine.kmeans
    starts = []

    def recording(points, centres, *args):
        starts.append(centres.copy())
        return engine_run(points, centres, *args)

    monkeypatch.setattr(_engine, "kmeans", recording)
    fitted = as136.HartiganWong(4, init="random", random_state=11).fit(data)
    monkeypatch.undo()
    draws = np.random.RandomState(11)
    rows = [draws.permutation(len(data))[:4] for _ in range(10)]
    assert all(len(set(chosen)) == 4 for chosen in rows)
    # The starts run at the same time, so they may begin in any order.
    assert sorted(c.tobytes() for c in starts) == sorted(data[c].tobytes() for c in rows)
    alone = [as136.HartiganWong(4, init=data[chosen]).fit(data) for chosen in rows]
    assert fitted.inertia_ == min(f.inertia_ for f in alone)
    again = as136.HartiganWong(4, init="random", n_init=2, random_state=11).fit(data)
    np.testing.assert_array_equal(again.labels_, alone[int(alone[1].inertia_ < alone[0].inertia_)]
                                  .labels_)


def test_labels_are_int32_as_kmeans_gives_them(data):
    fitted = as136.HartiganWong(4, random_state=0).fit(data)
    for labels in (fitted.labels_, fitted.second_labels_, fitted.fit_predict(data),
                   fitted.predict(data[:5]), fitted.predict(data.astype(np.float64))):
        assert labels.dtype == np.int32


def test_n_init_auto_is_one_k_means_plus_plus_start(data):
    auto = as136.HartiganWong(4, n_init="auto", random_state=4).fit(data)
    one = as136.HartiganWong(4, n_init=1, random_state=4).fit(data)
    np.testing.assert_array_equal(auto.labels_, one.labels_)
    with pytest.raises(TypeError, match="n_init"):
        as136.HartiganWong(4, n_init="fast").fit(data)


# ---- What makes no sense for this method ------------------------------------------------------

REFUSED = [
    (lambda X: as136.HartiganWong(3, tol=1e-4).fit(X), ValueError,
     "tol=0.0001 is not supported.*no tolerance"),
    (lambda X: as136.HartiganWong(3).fit(X, sample_weight=np.ones(len(X))), TypeError,
     "fit\\(\\): sample_weight is not supported.*counts every point once"),
    (lambda X: as136.HartiganWong(3).fit_predict(X, sample_weight=[2] * len(X)), TypeError,
     "sample_weight is not supported"),
    (lambda X: as136.HartiganWong(3).fit(X).score(X, sample_weight=np.ones(len(X))), TypeError,
     "score\\(\\): sample_weight"),
    (lambda X: as136.HartiganWong(3).fit(X).predict(X, sample_weight=np.ones(len(X))),
     TypeError, "predict\\(\\): sample_weight"),
    (lambda X: as136.HartiganWong(3).fit(X, weights=1), TypeError,
     "unexpected keyword argument 'weights'"),
]


@pytest.mark.parametrize("call,error,message", REFUSED)
def test_parameters_that_make_no_sense_are_refused_with_the_reason(data, call, error, message):
    with pytest.raises(error, match=message):
        call(data)


def test_sample_weight_none_is_accepted(data):
    a = as136.HartiganWong(3, random_state=0).fit(data, sample_weight=None)
    b = as136.HartiganWong(3, random_state=0).fit(data)
    np.testing.assert_array_equal(a.labels_, b.labels_)


# ---- Several starts ---------------------------------------------------------------------------

def test_equal_best_starts_keep_the_first(data):
    """Starts that are one start with its centres renumbered end in the same partition with the
    same inertia, each numbered its own way: the first start's numbering is kept."""
    start = kmeans_plusplus(data, 4, random_state=0)[0]
    orders = [[2, 0, 3, 1], [0, 1, 2, 3], [3, 2, 1, 0], [1, 3, 0, 2]]
    draws = iter(orders)
    fitted = as136.HartiganWong(4, init=lambda X, k, rs: start[next(draws)], n_init=4).fit(data)
    alone = [as136.HartiganWong(4, init=start[order]).fit(data) for order in orders]
    assert len({f.inertia_ for f in alone}) == 1
    assert len({tuple(f.labels_[:50]) for f in alone}) == 4
    first = alone[0]
    np.testing.assert_array_equal(fitted.labels_, first.labels_)
    np.testing.assert_array_equal(fitted.cluster_centers_, first.cluster_centers_)


def test_starts_run_at_the_same_time(data, monkeypatch):
    """Every engine run waits at a barrier for the other: run one after another, the first
    would wait in vain."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one processor: the starts run one after another")
    barrier = threading.Barrier(2, timeout=60)
    engine_run = _engine.kmeans
    threads = set()

    def meeting_run(*args):
        threads.add(threading.get_ident())
        barrier.wait()
        return engine_run(*args)

    monkeypatch.setattr(_engine, "kmeans", meeting_run)
    fitted = as136.HartiganWong(4, n_init=2, random_state=6).fit(data)
    monkeypatch.undo()
    assert len(threads) == 2 and threading.get_ident() not in threads
    draws = np.random.RandomState(6)
    one_by_one = [as136.HartiganWong(4, init=kmeans_plusplus(data, 4, random_state=draws)[0])
                  .fit(data) for _ in range(2)]
    assert fitted.inertia_ == min(f.inertia_ for f in one_by_one)


# ---- Why a run stopped, and stopping it ------------------------------------------------------

def test_non_finite_transfer_is_warned_as_such():
    # Three points of cluster 2 sum beyond the float32 range: its centre is infinite, and the
    # next move would be decided by an infinite value.
    X = np.float32([[3e38], [3.3e38], [-3e38], [3e38]])
    with pytest.warns(ConvergenceWarning, match="infinite or NaN.*raising max_iter does not help"):
        fitted = as136.HartiganWong(2, init=X[:2], max_iter=100).fit(X)
    assert fitted.stop_reason_ == "non-finite transfer"


@pytest.mark.parametrize("reason,message", [
    ("iteration limit", "max_iter=300 was reached.*raise max_iter"),
    ("non-finite transfer", "infinite or NaN"),
    ("endless transfers", "back and forth.*Raising max_iter does not help"),
])
def test_each_early_stop_names_its_cause(data, monkeypatch, reason, message):
    engine_run = _engine.kmeans

    def run_stopped_by(*args):
        return dict(engine_run(*args), ifault=2, stop_reason=reason)

    monkeypatch.setattr(_engine, "kmeans", run_stopped_by)
    with pytest.warns(ConvergenceWarning, match=message):
        fitted = as136.HartiganWong(4, random_state=0).fit(data)
    assert fitted.stop_reason_ == reason


@pytest.fixture(scope="module")
def long_problem():
    """Points that take the engine some seconds from the given centres (many passes)."""
    X = np.random.default_rng(1).uniform(size=(400000, 4)).astype(np.float32)
    return X, X[:100].copy(), X[100:200].copy()


@pytest.fixture
def ctrl_c():
    """press(when): a thread that sends SIGINT to this process once when() is true, unless
    the test is over first; the interpreter's own SIGINT handler meanwhile (whatever this
    process inherited)."""
    done = threading.Event()
    helpers = []

    def press(when):
        def wait_then_press():
            while not done.is_set():
                if when():
                    os.kill(os.getpid(), signal.SIGINT)
                    return
                done.wait(0.001)
        helpers.append(threading.Thread(target=wait_then_press))
        helpers[-1].start()

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield press
    finally:
        done.set()
        for helper in helpers:
            helper.join(timeout=60)
        signal.signal(signal.SIGINT, previous)


def watch_runs(monkeypatch):
    """Records the interrupt and the outcome of every engine run."""
    seen = {"interrupts": [], "reasons": []}
    engine_run = _engine.kmeans

    def watched(points, centres, iterations, interrupt=None, check_signals=False, **options):
        seen["interrupts"].append(interrupt)
        result = engine_run(points, centres, iterations, interrupt, check_signals, **options)
        seen["reasons"].append(result["stop_reason"])
        return result

    monkeypatch.setattr(_engine, "kmeans", watched)
    return seen


def test_ctrl_c_stops_a_long_fit(long_problem, monkeypatch, ctrl_c):
    X, start, _ = long_problem
    seen = watch_runs(monkeypatch)
    # Once the run has polled (it is inside the engine), Ctrl-C.
    ctrl_c(lambda: seen["interrupts"] and seen["interrupts"][0].polls > 0)
    with pytest.raises(KeyboardInterrupt):
        as136.HartiganWong(100, init=start, max_iter=10**6).fit(X)
    # The run's own poll took the signal (Python, had it waited for the run to end, would have
    # raised only afterwards, with the interrupt unset).
    assert seen["interrupts"][0].is_set


def test_ctrl_c_stops_every_start(long_problem, monkeypatch, ctrl_c):
    X, first, second = long_problem
    seen = watch_runs(monkeypatch)
    ctrl_c(lambda: seen["interrupts"] and seen["interrupts"][0].polls > 0)
    starts = iter([first, second])
    with pytest.raises(KeyboardInterrupt):
        as136.HartiganWong(100, init=lambda X, k, rs: next(starts), n_init=2,
                           max_iter=10**6).fit(X)
    # Every start that began stopped at a poll; one that had not begun never began.
    assert seen["reasons"] and set(seen["reasons"]) == {"interrupted"}
    assert len(seen["reasons"]) == len(seen["interrupts"])


# ---- verbose ----------------------------------------------------------------------------------

# Worked by hand. Four points on a line from centres 2 and 7: 0 and 4 go to the first, 5 and 9 to
# the second (means 2 and 7). The first pass moves 4 (taking it out saves 2 x 2^2 = 8, adding it
# to the other costs 2/3 x 3^2 = 6); then {0} and {4, 5, 9} (mean 6): 4 + 1 + 9 = 14, and nothing
# else moves. Six points from centres 11 and 9: {11, 10} and {6, 9, 0, 2}; the pass moves 9
# (saving 4/3 x 4.75^2 against 2/3 x 1.5^2), after which the quick-transfer stage moves 6 (from
# {6, 0, 2}, mean 8/3: saving 3/2 x (10/3)^2 = 16.7 against 3/4 x 4^2 = 12): {11, 10, 9, 6}
# (mean 9) and {0, 2} (mean 1), 4 + 1 + 0 + 9 + 1 + 1 = 16.
VERBOSE_CASES = [
    ([0, 4, 5, 9], [2, 7], 1, ["Initial centres given by init",
                               "Pass 1: transfers 1, quick transfers 0, within-cluster sum of "
                               "squares 14",
                               "Converged after 1 pass; within-cluster sum of squares 14"]),
    ([11, 10, 6, 9, 0, 2], [11, 9], 1, ["Initial centres given by init",
                                        "Pass 1: transfers 1, quick transfers 1, within-cluster "
                                        "sum of squares 16",
                                        "Converged after 1 pass; within-cluster sum of squares "
                                        "16"]),
    ([0, 4, 5, 9], [2, 7], 0, []),
]


@pytest.mark.parametrize("points,centres,verbose,lines", VERBOSE_CASES)
def test_verbose_reports_each_pass(capsys, points, centres, verbose, lines):
    X = np.float32(points)[:, None]
    as136.HartiganWong(2, init=np.float32(centres)[:, None], verbose=verbose).fit(X)
    out, err = capsys.readouterr()
    assert out.splitlines() == lines and err == ""


def test_verbose_names_the_start_of_every_line(data, capsys):
    fitted = as136.HartiganWong(4, init="random", n_init=3, random_state=2, verbose=1).fit(data)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [f"Start {s} of 3: initial centres: rows of X drawn at random"
                         for s in (1, 2, 3)]
    runs = {}
    for line in lines[3:-1]:
        start, what = line.split(": ", 1)
        runs.setdefault(start, []).append(what)
    assert sorted(runs) == ["Start 1 of 3", "Start 2 of 3", "Start 3 of 3"]
    ends = {}
    line = re.compile(r"pass (\d+): transfers (\d+), quick transfers (\d+), within-cluster "
                      r"sum of squares (\S+)$")
    for start, said in runs.items():
        passes = [line.match(p).groups() for p in said[:-1]]
        assert [int(p[0]) for p in passes] == list(range(1, len(passes) + 1))
        wss = [float(p[3]) for p in passes]
        # Every transfer lowers the total sum of squares; a pass that moves nothing ends the run.
        assert all(a >= b for a, b in zip(wss, wss[1:]))
        assert passes[-1][1:3] == ("0", "0") and sum(int(p[1]) + int(p[2]) for p in passes)
        assert said[-1].startswith(f"converged after {len(passes)} passes")
        ends[start] = float(said[-1].split()[-1])
        assert ends[start] == pytest.approx(wss[-1], rel=1e-6)
    # The kept start is one of those that end at the lowest sum as printed (two starts can
    # end at sums that print alike, and their lines come in whatever order the starts run).
    kept = re.fullmatch(r"Kept s(tart \d of 3): the lowest within-cluster sum of squares, "
                        r"(\S+)", lines[-1])
    assert kept and kept[2] == f"{fitted.inertia_:.9g}"
    assert ends["S" + kept[1]] == min(ends.values()) == float(kept[2])


def test_verbose_output_that_fails_stops_the_fit(data, monkeypatch):
    class ClosedAfterOneLine:
        written = 0

        def write(self, text):
            self.written += 1
            if self.written > 1:
                raise BrokenPipeError("standard output is closed")

        def flush(self):
            pass

    stdout = ClosedAfterOneLine()
    monkeypatch.setattr("sys.stdout", stdout)
    seen = watch_runs(monkeypatch)
    # The first pass's line fails: the run stops there, and the error is the fit's.
    with pytest.raises(BrokenPipeError):
        as136.HartiganWong(4, random_state=0, verbose=1).fit(data)
    assert stdout.written == 2 and seen["interrupts"][0].is_set
