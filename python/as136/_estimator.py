"""The Hartigan-Wong estimator in scikit-learn's shape."""

import numbers
import os
import sys
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from sklearn.base import (BaseEstimator, ClassNamePrefixFeaturesOutMixin, ClusterMixin,
                          TransformerMixin)
from sklearn.cluster import kmeans_plusplus
from sklearn.exceptions import ConvergenceWarning, DataConversionWarning
from sklearn.utils import check_array, check_random_state, check_scalar
from sklearn.utils import validation
from sklearn.utils.validation import check_is_fitted

from as136 import _engine

_INT32_MAX = 2**31 - 1

# Starts that n_init="auto" makes: one for k-means++, as KMeans makes, and as many as KMeans
# makes for the draws of init="random" and a callable init, which vary more.
_AUTO_STARTS_OTHERS = 10

# How each kind of start makes its centres, as a verbose fit says.
_START_KINDS = {
    "k-means++": "initial centres drawn by k-means++",
    "random": "initial centres: rows of X drawn at random",
    "round-robin": "initial centres: the means of the round robin (point i to cluster i mod k)",
    "callable": "initial centres returned by init",
    "array": "initial centres given by init",
}

# How a verbose fit says that a run ended, by its stop reason.
_RUN_ENDS = {
    "converged": "converged after {passes}",
    "iteration limit": "stopped at the iteration limit after {passes}",
    "non-finite transfer": "stopped early after {passes}: a move decided by an infinite or NaN "
                           "value",
    "endless transfers": "stopped early after {passes}: a quick-transfer stage that did not "
                         "settle",
}

# The warning of each reason for a run to stop before the clusters settled.
_EARLY_STOPS = {
    "iteration limit":
        "the iteration limit max_iter={max_iter} was reached before the clusters settled; "
        "raise max_iter",
    "non-finite transfer":
        "the clustering stopped early: a move of a point was decided by an infinite or NaN "
        "value (sums of squares beyond the single-precision range, about 3.4e38); the "
        "clusters are those "
        "reached then. Scale the data down; raising max_iter does not help",
    "endless transfers":
        "the clustering stopped early: a quick-transfer stage moved points back and forth "
        "without settling (10 000 visits per point); the clusters are those reached then. "
        "Raising max_iter does not help",
}


class EmptyClusterError(ValueError):
    """A cluster received no point when the points were first assigned to the initial centres.
    `cluster` is its number, counted from 0 as in `labels_` (of the last start, with several)."""

    cluster = None


# A column keeps what sets its values apart in single precision when its spread covers at
# least this many single-precision steps at its magnitude (the rounding moves a value by at
# most half a step).
_RESOLVED_STEPS = 2.0 ** 10
# Values closer than this share of a column's magnitude count as one in double precision (the
# digits of arithmetic noise, which single precision is right to merge).
_DOUBLE_NOISE = 2.0 ** -40
# Rows looked at: all of them up to this many, evenly spaced rows beyond, so that the check
# costs one bounded sort per column whatever the number of points.
_PRECISION_SAMPLE = 10000


def _precision_lost(X):
    """What rounding the float64 array X to single precision loses of the differences within a
    column, as a sentence, or None when every column keeps them. A column loses them when the
    spread of its values covers fewer than _RESOLVED_STEPS steps of single precision at their
    magnitude, or when the rounding merges more than half of its distinct values; both judged
    on the sampled rows."""
    if X.dtype != np.float64 or X.shape[0] < 2:
        return None
    sample = np.sort(X[::-(-X.shape[0] // _PRECISION_SAMPLE)], axis=0)
    low, high = sample[0], sample[-1]
    spread = high - low
    magnitude = np.maximum(np.abs(low), np.abs(high))
    step = np.spacing(magnitude.astype(np.float32)).astype(np.float64)
    coarse = (spread > 0) & (spread < _RESOLVED_STEPS * step)

    grid = np.where(magnitude > 0, magnitude * _DOUBLE_NOISE, 1.0)
    distinct = 1 + np.count_nonzero(np.diff(np.round(sample / grid), axis=0), axis=0)
    kept = 1 + np.count_nonzero(np.diff(sample.astype(np.float32), axis=0), axis=0)
    merged = kept * 2 < distinct

    lost = np.flatnonzero(coarse | merged)
    if lost.size == 0:
        return None
    j = int(lost[0])
    if coarse[j]:
        why = (f"its values lie around {magnitude[j]:.3g} and spread over {spread[j]:.3g}, "
               f"where single precision steps by {step[j]:.3g}")
    else:
        why = f"rounding merges {distinct[j]} distinct values into {kept[j]}"
    more = f" (and {lost.size - 1} more columns)" if lost.size > 1 else ""
    return f"column {j} of X{more}: {why}"


def _to_float32(values, what, copy=False):
    """`values` rounded to the nearest single-precision values, C-contiguous (a copy of their
    own when `copy`); refuses values that overflow single precision."""
    with np.errstate(over="ignore"):
        if copy:
            rounded = np.array(values, dtype=np.float32, order="C")
        else:
            rounded = np.asarray(values, dtype=np.float32, order="C")
    if not np.isfinite(rounded).all():
        raise ValueError(f"{what} holds values beyond the single-precision range (about 3.4e38)")
    return rounded


def _validated(estimator, X, **check_params):
    """X checked as scikit-learn checks an estimator's input, with n_features_in_ and
    feature_names_in_ set (reset=True) or compared with them: through
    sklearn.utils.validation.validate_data where the installed scikit-learn has it (1.6 on),
    through the estimator's own method before."""
    validate_data = getattr(validation, "validate_data", None)
    if validate_data is not None:
        return validate_data(estimator, X, **check_params)
    return estimator._validate_data(X, **check_params)


def _say(line):
    """One line of a verbose fit on standard output, written at once: the threads of several
    starts write whole lines."""
    stream = sys.stdout
    stream.write(line + "\n")
    stream.flush()


def _usable_processors():
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except AttributeError:
        return os.cpu_count() or 1


def _no_weights(method, options):
    """Refuses what `method` was given besides its own arguments: sample weights, with the
    reason, and anything else as Python refuses an unknown keyword. (sample_weight is not a
    named parameter, so that tools that look for one do not take the estimator for one that
    weighs its points.)"""
    weights = options.pop("sample_weight", None)
    if options:
        raise TypeError(f"{method}() got an unexpected keyword argument {next(iter(options))!r}")
    if weights is not None:
        raise TypeError(
            f"{method}(): sample_weight is not supported: the Hartigan-Wong method moves whole "
            "points between clusters and counts every point once; repeat a point to give it "
            "more weight")


class HartiganWong(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator):
    """K-means clustering by the Hartigan-Wong method (Applied Statistics algorithm AS 136).

    A point is moved to another cluster whenever that lowers the total within-cluster sum of
    squares, counting the shift of both centres; the run stops when a full sweep over the points
    moves none, or after `max_iter` optimal-transfer passes. The result is the same, bit for bit,
    on every machine and with any number of threads.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters k; 1 <= k, and k < number of points for k >= 2. With k = 1 every
        point is in cluster 0 and the centre is the mean of the points.
    init : {"k-means++", "random", "round-robin"}, callable or array of shape \
            (n_clusters, n_features)
        The initial centres. "k-means++" draws them with scikit-learn's `kmeans_plusplus`
        (using `random_state`); "random" takes n_clusters distinct rows of X drawn with
        `random_state`, as KMeans does; "round-robin" deals point i (counting from 0) to cluster
        i mod k and takes the cluster means, the start of the `as136` program, whose report
        this estimator then reproduces exactly; a callable is called as
        ``init(X, n_clusters, random_state)`` (X rounded to float32, random_state a
        RandomState instance) once per start and returns the centres; an array gives the
        centres themselves.
    n_init : "auto" or int, default="auto"
        Number of starts drawn by "k-means++", "random" or a callable init; "auto" makes one
        start for "k-means++" and 10 for the others, as KMeans does. The run with the lowest `inertia_` is kept, the first
        one among equals (in the order the starts were drawn). The starts run at the same time
        on the processors this process may use, with the same result as one after another.
        "round-robin" and an array of centres are deterministic and run once.
    max_iter : int, default=300
        Largest number of optimal-transfer passes.
    tol : None
        Not supported: the method has no tolerance. It stops when a whole pass over the points
        moves none (or after `max_iter` passes). Any value other than None is refused.
    random_state : int, RandomState instance or None, default=None
        Seeds the k-means++ and random starts and is handed to a callable init.
    copy_x : bool, default=True
        With True, `fit` clusters a copy of X of its own, made before the clustering starts:
        the results are the clustering of X as it was when `fit` was called, whatever other
        threads or processes do to X meanwhile. With False, a C-contiguous float32 X is read
        in place while the interpreter's lock is released (other X is converted into a new
        array anyway): this saves the copy, and the caller promises that nothing changes X
        (and that no one truncates the file of a memory-mapped X) until `fit` returns. Should
        X change meanwhile, labels and centres may belong to no clustering at all; should a
        memory map's file shrink, the process is killed by SIGBUS.
    verbose : int, default=0
        With 1 or more, `fit` writes its progress on standard output: a line when a start's
        centres are made, one per optimal-transfer pass (its number, the points it moved, the
        points moved by the quick-transfer stage after it, and the total within-cluster sum of
        squares then; a pass in which the clusters settled has no quick-transfer stage), one when the run ends and, with several starts, which one was kept.
        With several starts every line names its start (the starts run at the same time, so
        their lines interleave).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features), float32
        The cluster means.
    labels_ : ndarray of shape (n_samples,), int32
        Each point's cluster, counted from 0.
    second_labels_ : ndarray of shape (n_samples,), int32
        Each point's second cluster: the other cluster it would most profitably move to
        (-1 with one cluster, where there is none).
    cluster_sizes_ : ndarray of shape (n_clusters,)
        Number of points of each cluster.
    inertia_ : float
        Sum of the squared distances from each point to the centre of its cluster, in double
        precision from the float32 points and centres (as scikit-learn's KMeans gives it for
        float64 input).
    wss_ : ndarray of shape (n_clusters,), float32
        The engine's own within-cluster sums of squares, as the program forms them: summed in
        single precision (coordinate by coordinate, each over the points in order), so that
        their sum may differ from `inertia_` in the later digits.
    n_iter_ : int
        Number of optimal-transfer passes made (0 with one cluster).
    stop_reason_ : str
        Why the kept run stopped: "converged" (a whole pass moved no point), or, warned with
        ConvergenceWarning that names the cause: "iteration limit" (`max_iter` passes made),
        "non-finite transfer" (a move decided by an infinite or NaN value: data whose squares
        overflow) or "endless transfers" (a quick-transfer stage that did not settle).
    n_features_in_ : int
        Number of coordinates per point seen in `fit`.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the columns of X, when X had string column names.

    Notes
    -----
    The engine stores every value in single precision: float64 input is rounded to the nearest
    float32, as the program does with the decimal text of its data file (a value beyond the
    float32 range is refused). NaN and infinite input is refused. A point's cluster in `labels_`
    is not always its nearest centre: the method keeps a point where it is when moving it would
    not lower the total sum of squares. `predict` gives the nearest centre (the lower cluster
    number among equals).
    """

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300,
                 tol=None, verbose=0, random_state=None, copy_x=True):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.copy_x = copy_x

    def _check_params(self):
        check_scalar(self.n_clusters, "n_clusters", numbers.Integral, min_val=1)
        if not (isinstance(self.n_init, str) and self.n_init == "auto"):
            check_scalar(self.n_init, "n_init", numbers.Integral, min_val=1)
        check_scalar(self.max_iter, "max_iter", numbers.Integral, min_val=1, max_val=_INT32_MAX)
        check_scalar(self.verbose, "verbose", numbers.Integral, min_val=0)
        if self.tol is not None:
            raise ValueError(
                f"tol={self.tol!r} is not supported: the Hartigan-Wong method has no tolerance; "
                "it stops when a whole pass over the points moves none, or after max_iter "
                "passes. Leave tol at None")
        if isinstance(self.init, str) and self.init not in ("k-means++", "random", "round-robin"):
            raise ValueError(f"init must be 'k-means++', 'random', 'round-robin', a callable or "
                             f"an array of centres, not {self.init!r}")

    def _start_kind(self):
        if isinstance(self.init, str):
            return self.init
        return "callable" if callable(self.init) else "array"

    def _n_starts(self):
        if self._start_kind() not in ("k-means++", "random", "callable"):
            return 1
        if isinstance(self.n_init, str):
            return 1 if self.init == "k-means++" else _AUTO_STARTS_OTHERS
        return self.n_init

    def _given_centres(self, centres, n_features, what):
        centres = check_array(centres, dtype=[np.float64, np.float32])
        expected = (self.n_clusters, n_features)
        if centres.shape != expected:
            raise ValueError(f"{what} holds centres of shape {centres.shape}; expected "
                             f"{expected}: n_clusters x n_features")
        return _to_float32(centres, what)

    def _start_name(self, start, starts):
        """How a verbose fit's lines name start `start` (from 0) of `starts`: nothing when
        there is one."""
        return f"start {start + 1} of {starts}" if starts > 1 else ""

    def _say(self, start, starts, what):
        name = self._start_name(start, starts)
        line = f"{name}: {what}" if name else what
        _say(line[0].upper() + line[1:])

    def _draw(self, points, random_state):
        """The centres of one start drawn from `random_state`."""
        k = self.n_clusters
        kind = self._start_kind()
        if kind == "k-means++":
            # Squared distances beyond the float32 range are infinite there, and said so by
            # numpy; the run that follows says what that means.
            with np.errstate(over="ignore"):
                return kmeans_plusplus(points, k, random_state=random_state)[0]
        if kind == "random":
            # k distinct rows, as KMeans means it: the first k of a permutation of the rows (as
            # scikit-learn 1.2's KMeans draws them).
            return points[random_state.permutation(points.shape[0])[:k]]
        return self._given_centres(self.init(points, k, random_state), points.shape[1],
                                   "the centres returned by init")

    def _starts(self, points):
        """The initial centres of every start, drawn one after another."""
        kind, count = self._start_kind(), self._n_starts()
        if kind == "round-robin":
            starts = [_engine.initial_partition(points, self.n_clusters)[2]]
        elif kind == "array":
            starts = [self._given_centres(self.init, points.shape[1], "init")]
        else:
            random_state = check_random_state(self.random_state)
            starts = []
            for start in range(count):
                starts.append(self._draw(points, random_state))
                if self.verbose:
                    self._say(start, count, _START_KINDS[kind])
            return starts
        if self.verbose:
            self._say(0, 1, _START_KINDS[kind])
        return starts

    def _run(self, points, centres, iterations, interrupt, check_signals, start, starts):
        """The engine's run from one start; verbose, with a line per pass and one at its end."""
        if not self.verbose:
            return _engine.kmeans(points, centres, iterations, interrupt, check_signals)

        def progress(pass_, optimal, quick, wss):
            self._say(start, starts, f"pass {pass_}: transfers {optimal}, quick transfers "
                                     f"{quick}, within-cluster sum of squares {wss:.9g}")

        run = _engine.kmeans(points, centres, iterations, interrupt, check_signals,
                             progress=progress)
        reason = run["stop_reason"]
        if reason == "empty cluster":
            empty = int(np.flatnonzero(run["NC"] == 0)[0])
            self._say(start, starts, f"cluster {empty} received no point when the points were "
                                     "assigned to the initial centres; this start is left out")
        elif reason in _RUN_ENDS:
            passes = run["passes"]
            self._say(start, starts,
                      _RUN_ENDS[reason].format(passes=f"{passes} pass" + "es" * (passes != 1))
                      + f"; within-cluster sum of squares {run['inertia']:.9g}")
        return run

    def _run_starts(self, points, starts):
        """The engine's run from each start, in the order of the starts. A signal whose
        handler raises (Ctrl-C: KeyboardInterrupt) stops every run within a pass, and its
        exception is raised here."""
        iterations = int(self.max_iter)
        interrupt = _engine.Interrupt()
        count = len(starts)
        if count == 1:
            # Signals reach only the main thread; the engine looks at them between passes.
            on_main_thread = threading.current_thread() is threading.main_thread()
            return [self._run(points, starts[0], iterations, interrupt, on_main_thread, 0, 1)]
        workers = min(count, _usable_processors())
        with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="as136") as pool:
            futures = [pool.submit(self._run, points, centres, iterations, interrupt, False,
                                   start, count)
                       for start, centres in enumerate(starts)]
            try:
                return [future.result() for future in futures]
            except BaseException:
                # Waiting here, the main thread takes the signal; the runs stop at their next
                # poll, and the starts not begun never begin.
                interrupt.set()
                for future in futures:
                    future.cancel()
                raise

    def fit(self, X, y=None, **options):
        """Clusters the rows of X.

        Raises ValueError when n_clusters is not between 1 and the number of points less one
        (any number of points from 1 on for n_clusters=1), EmptyClusterError when every start
        left a cluster without points, and warns with ConvergenceWarning when the kept run
        stopped before the clusters settled (`stop_reason_` says why). sample_weight is refused
        (TypeError): every point counts once. Ctrl-C (or another signal whose handler raises)
        stops the clustering within a pass and raises KeyboardInterrupt (or that exception).
        """
        _no_weights("fit", options)
        self._check_params()
        k = self.n_clusters
        X = _validated(self, X, dtype=[np.float64, np.float32],
                       ensure_min_samples=1 if k == 1 else 2)
        points = _to_float32(X, "X", copy=bool(self.copy_x))
        lost = _precision_lost(X)
        if lost is not None:
            warnings.warn(
                f"the points are clustered in single precision (float32), which does not hold "
                f"what sets them apart in {lost}. Centre the data before fitting (subtract each "
                "column's mean, X - X.mean(axis=0)), and scale it if need be",
                DataConversionWarning)
        m = points.shape[0]
        if k >= 2 and k >= m:
            raise ValueError(f"n_clusters={k} must be less than the number of points, "
                             f"n_samples={m}")

        if k == 1:
            if not isinstance(self.init, str) and not callable(self.init):
                self._given_centres(self.init, points.shape[1], "init")
            best = _engine.one_cluster(points)
            if self.verbose:
                _say(f"One cluster: the mean of the points; within-cluster sum of squares "
                     f"{best['inertia']:.9g}")
        else:
            best, kept, empty = None, None, None
            runs = self._run_starts(points, self._starts(points))
            for start, run in enumerate(runs):
                if run["ifault"] == 1:
                    empty = int(np.flatnonzero(run["NC"] == 0)[0])
                    continue
                inertia = run["inertia"]
                if (best is None or inertia < best["inertia"]
                        or (np.isnan(best["inertia"]) and not np.isnan(inertia))):
                    best, kept = run, start
            if self.verbose and best is not None and len(runs) > 1:
                _say(f"Kept start {kept + 1} of {len(runs)}: the lowest within-cluster sum of "
                     f"squares, {best['inertia']:.9g}")
            if best is None:
                error = EmptyClusterError(
                    f"cluster {empty} received no point when the points were assigned to the "
                    "initial centres; try another start: init='k-means++' with another "
                    "random_state or a larger n_init, or other initial centres")
                error.cluster = empty
                raise error
        reason = best["stop_reason"]
        if reason in _EARLY_STOPS:
            warnings.warn(_EARLY_STOPS[reason].format(max_iter=self.max_iter),
                          ConvergenceWarning)

        # int32 as the engine counts, and as KMeans gives its labels.
        self.labels_ = best["IC1"] - np.int32(1)
        self.second_labels_ = best["IC2"] - np.int32(1)
        self.cluster_sizes_ = best["NC"].astype(np.intp)
        self.cluster_centers_ = best["C"]
        self.wss_ = best["wss"]
        self.inertia_ = float(best["inertia"])
        self.n_iter_ = int(best["passes"])
        self.stop_reason_ = reason
        return self

    def fit_predict(self, X, y=None, **options):
        """Clusters the rows of X and returns `labels_`."""
        return self.fit(X, **options).labels_

    def _points(self, X):
        check_is_fitted(self)
        return _validated(self, X, dtype=[np.float64, np.float32], order="C", reset=False)

    def predict(self, X, **options):
        """The nearest centre of each row of X (the lower cluster number among equals).

        X is rounded to float32 as in `fit`; the distances are summed in double precision in
        C++, on the processors this process may use, reading X in place while the interpreter's
        lock is released (nothing may change X meanwhile).
        """
        _no_weights("predict", options)
        labels = _engine.nearest(self._points(X), self.cluster_centers_)[0]
        return labels.astype(np.int32)

    def transform(self, X):
        """Euclidean distances from each row of X (rounded to float32) to each centre, in
        double precision: shape (n_samples, n_clusters)."""
        return _engine.distances(self._points(X), self.cluster_centers_)

    def score(self, X, y=None, **options):
        """Minus the sum of squared distances from the rows of X to their nearest centres."""
        _no_weights("score", options)
        return -_engine.nearest(self._points(X), self.cluster_centers_)[1]

    @property
    def _n_features_out(self):
        return self.cluster_centers_.shape[0]

    # transform gives float64 distances whatever the input: float64 input keeps its type, other
    # input does not. Tags as scikit-learn 1.6 on reads them, and as the releases before did.
    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.transformer_tags.preserves_dtype = ["float64"]
        return tags

    def _more_tags(self):
        return {"preserves_dtype": [np.float64]}
