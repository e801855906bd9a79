"""The Hartigan-Wong estimator in scikit-learn's shape."""

import numbers
import warnings

import numpy as np
from sklearn.base import (BaseEstimator, ClassNamePrefixFeaturesOutMixin, ClusterMixin,
                          TransformerMixin)
from sklearn.cluster import kmeans_plusplus
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array, check_random_state, check_scalar
from sklearn.utils.validation import check_is_fitted

from as136 import _engine

_INT32_MAX = 2**31 - 1


class EmptyClusterError(ValueError):
    """A cluster received no point when the points were first assigned to the initial centres."""


def _to_float32(values, what):
    """`values` rounded to the nearest single-precision values, C-contiguous; refuses values
    that overflow single precision."""
    with np.errstate(over="ignore"):
        rounded = np.ascontiguousarray(values, dtype=np.float32)
    if not np.isfinite(rounded).all():
        raise ValueError(f"{what} holds values beyond the single-precision range (about 3.4e38)")
    return rounded


def _squared_distances(points, centres):
    """m x k squared distances, each summed over the coordinates in increasing order in double
    precision from the single-precision values, as the engine sums them."""
    points = points.astype(np.float64)
    centres = centres.astype(np.float64)
    total = np.zeros((points.shape[0], centres.shape[0]))
    for j in range(points.shape[1]):
        total += (points[:, j, None] - centres[None, :, j]) ** 2
    return total


class HartiganWong(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator):
    """K-means clustering by the Hartigan-Wong method (Applied Statistics algorithm AS 136).

    A point is moved to another cluster whenever that lowers the total within-cluster sum of
    squares, counting the shift of both centres; the run stops when a full sweep over the points
    moves none, or after `max_iter` optimal-transfer passes. The result is the same, bit for bit,
    on every machine and with any number of threads.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters k; 2 <= k < number of points.
    init : {"k-means++", "round-robin"} or array of shape (n_clusters, n_features)
        The initial centres. "k-means++" draws them with scikit-learn's `kmeans_plusplus`
        (using `random_state`); "round-robin" deals point i (counting from 0) to cluster
        i mod k and takes the cluster means, the start of the `as136` program, whose report
        this estimator then reproduces exactly; an array gives the centres themselves.
    n_init : int, default=1
        Number of k-means++ starts; the run with the lowest within-cluster sum of squares is
        kept (the first of equals). The other starts are deterministic and run once.
    max_iter : int, default=300
        Largest number of optimal-transfer passes.
    random_state : int, RandomState instance or None, default=None
        Seeds the k-means++ starts.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features), float32
        The cluster means.
    labels_ : ndarray of shape (n_samples,)
        Each point's cluster, counted from 0.
    second_labels_ : ndarray of shape (n_samples,)
        Each point's second cluster: the other cluster it would most profitably move to.
    cluster_sizes_ : ndarray of shape (n_clusters,)
        Number of points of each cluster.
    wss_ : ndarray of shape (n_clusters,), float32
        Within-cluster sum of squares of each cluster.
    inertia_ : float
        Sum of `wss_`.
    n_iter_ : int
        Number of optimal-transfer passes made.
    n_features_in_ : int
        Number of coordinates per point seen in `fit`.

    Notes
    -----
    The engine stores every value in single precision: float64 input is rounded to the nearest
    float32, as the program does with the decimal text of its data file (a value beyond the
    float32 range is refused). NaN and infinite input is refused. A point's cluster in `labels_`
    is not always its nearest centre: the method keeps a point where it is when moving it would
    not lower the total sum of squares. `predict` gives the nearest centre (the lower cluster
    number among equals).
    """

    def __init__(self, n_clusters=8, *, init="k-means++", n_init=1, max_iter=300,
                 random_state=None):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.random_state = random_state

    def _check_params(self):
        check_scalar(self.n_clusters, "n_clusters", numbers.Integral, min_val=2)
        check_scalar(self.n_init, "n_init", numbers.Integral, min_val=1)
        check_scalar(self.max_iter, "max_iter", numbers.Integral, min_val=1, max_val=_INT32_MAX)
        if isinstance(self.init, str) and self.init not in ("k-means++", "round-robin"):
            raise ValueError(
                f"init must be 'k-means++', 'round-robin' or an array of centres, not {self.init!r}")

    def _starts(self, points):
        """The initial centres of each start, one start at a time."""
        k = self.n_clusters
        if isinstance(self.init, str) and self.init == "round-robin":
            yield _engine.initial_partition(points, k)[2]
        elif isinstance(self.init, str):
            random_state = check_random_state(self.random_state)
            for _ in range(self.n_init):
                yield kmeans_plusplus(points, k, random_state=random_state)[0]
        else:
            centres = check_array(self.init, dtype=[np.float64, np.float32])
            if centres.shape != (k, points.shape[1]):
                raise ValueError(f"init holds centres of shape {centres.shape}; "
                                 f"expected ({k}, {points.shape[1]}): n_clusters x n_features")
            yield _to_float32(centres, "init")

    def fit(self, X, y=None):
        """Clusters the rows of X.

        Raises ValueError when n_clusters is not between 2 and the number of points less one,
        EmptyClusterError when every start left a cluster without points, and warns with
        ConvergenceWarning when the kept run reached `max_iter` passes.
        """
        X = self._validate_data(X, dtype=[np.float64, np.float32], ensure_min_samples=2)
        self._check_params()
        points = _to_float32(X, "X")
        m = points.shape[0]
        if self.n_clusters >= m:
            raise ValueError(f"n_clusters={self.n_clusters} must be less than the number of "
                             f"points, n_samples={m}")

        best, best_inertia, empty = None, None, None
        for centres in self._starts(points):
            run = _engine.kmeans(points, centres, int(self.max_iter))
            if run["ifault"] == 1:
                empty = int(np.flatnonzero(run["NC"] == 0)[0])
                continue
            inertia = float(np.sum(run["wss"], dtype=np.float64))
            if best is None or inertia < best_inertia:
                best, best_inertia = run, inertia
        if best is None:
            raise EmptyClusterError(
                f"cluster {empty} received no point when the points were assigned to the "
                "initial centres; try another start: init='k-means++' with another "
                "random_state or a larger n_init, or other initial centres")
        if best["ifault"] == 2:
            warnings.warn(f"the iteration limit max_iter={self.max_iter} was reached before "
                          "the clusters settled; raise max_iter", ConvergenceWarning)

        self.labels_ = best["IC1"].astype(np.intp) - 1
        self.second_labels_ = best["IC2"].astype(np.intp) - 1
        self.cluster_sizes_ = best["NC"].astype(np.intp)
        self.cluster_centers_ = best["C"]
        self.wss_ = best["wss"]
        self.inertia_ = best_inertia
        self.n_iter_ = int(best["passes"])
        return self

    def _points(self, X):
        check_is_fitted(self)
        X = self._validate_data(X, dtype=[np.float64, np.float32], reset=False)
        return _to_float32(X, "X")

    def predict(self, X):
        """The nearest centre of each row of X (the lower cluster number among equals)."""
        distances = _squared_distances(self._points(X), self.cluster_centers_)
        return np.argmin(distances, axis=1).astype(np.intp)

    def transform(self, X):
        """Euclidean distances from each row of X to each centre, shape (n_samples, n_clusters)."""
        return np.sqrt(_squared_distances(self._points(X), self.cluster_centers_))

    def score(self, X, y=None):
        """Minus the sum of squared distances from the rows of X to their nearest centres."""
        distances = _squared_distances(self._points(X), self.cluster_centers_)
        return -float(distances.min(axis=1).sum())

    @property
    def _n_features_out(self):
        return self.cluster_centers_.shape[0]
