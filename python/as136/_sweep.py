"""Clusterings of the same points for a range of k: every (k, start) pair is one fit of the
estimator, run on this machine's processors or as tasks on a Dask cluster's workers.

One fit stays on one machine: a Hartigan-Wong transfer moves a point and at once updates the
two centres involved, and the very next point's decision reads those centres, so the points of
one fit cannot be shared out among machines. The pairs can: they share nothing but the points.
"""

import dataclasses
import math
import warnings
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Optional

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import silhouette_score
from sklearn.utils import check_array, check_random_state

from as136._estimator import (EmptyClusterError, HartiganWong, _say, _to_float32,
                              _usable_processors)

# The silhouette of more points than this is taken on a sample of this many: its cost grows
# with the square of the number of points.
SILHOUETTE_SAMPLE = 10_000

# The stop reason of a k whose every start left a cluster without points.
EMPTY_CLUSTER = "empty cluster"


def start_seed(entropy, k, start):
    """The random_state of start `start` (from 0) for k clusters: a function of the three
    numbers alone, whichever process or thread fits it."""
    return int(np.random.SeedSequence([entropy, k, start]).generate_state(1)[0])


def _fit(points, k, init, seed, max_iter):
    """One fit of one start; None when the start left a cluster without points."""
    estimator = HartiganWong(k, init=init, n_init=1, max_iter=max_iter, random_state=seed,
                             copy_x=False)
    with warnings.catch_warnings():
        # The stop reason is reported in the table.
        warnings.simplefilter("ignore", ConvergenceWarning)
        try:
            return estimator.fit(points)
        except EmptyClusterError:
            return None


def _summary(estimator):
    return None if estimator is None else estimator.inertia_


def _report(k, start, starts, inertia, how=""):
    """The progress line of one finished fit of a verbose sweep: how it stopped (when known) and
    its inertia, None where the start left a cluster without points."""
    what = ("a cluster received no point from the start" if inertia is None
            else f"{how}within-cluster sum of squares {inertia:.9g}")
    _say(f"k = {k}, start {start + 1} of {starts}: {what}")


def _report_fit(k, start, starts, estimator):
    if estimator is None:
        return _report(k, start, starts, None)
    passes = estimator.n_iter_
    _report(k, start, starts, estimator.inertia_,
            f"{estimator.stop_reason_} after {passes} pass" + "es" * (passes != 1) + ", ")


def _rank(inertia, start):
    """Order of the starts of one k: the lowest inertia first (a NaN after every number), the
    earlier start among equals."""
    return (math.isnan(inertia), inertia, start)


def elbow(ks, inertia):
    """The elbow of the curve of inertia against k: the k whose point lies farthest below the
    straight line from the first to the last point, both axes scaled to 0..1. None with fewer
    than three finite points or when no point lies below the line."""
    ks = np.asarray(ks, dtype=np.float64)
    inertia = np.asarray(inertia, dtype=np.float64)
    finite = np.isfinite(inertia)
    if finite.sum() < 3:
        return None
    order = np.argsort(ks[finite], kind="stable")
    x, y = ks[finite][order], inertia[finite][order]
    if y[0] == y[-1] or x[0] == x[-1]:
        return None
    across = (x - x[0]) / (x[-1] - x[0])
    down = (y - y[-1]) / (y[0] - y[-1])
    below = (1.0 - across) - down
    best = int(np.argmax(below))
    return int(x[best]) if below[best] > 0 else None


@dataclasses.dataclass
class SweepResult:
    """What `sweep` found.

    table: columns of one row per k, in the order of `ks` (pandas.DataFrame(table) shows it):
      "k"; "inertia", of the best start (NaN when every start left a cluster empty);
      "silhouette", the mean silhouette coefficient of its clustering (NaN where undefined or
      not asked for; on a sample of `silhouette_sample` points for more points than that);
      "n_iter" (-1 without a clustering); "stop_reason" ("converged", "iteration limit", ...,
      or "empty cluster"); "start", the number of the best start; "elbow", True in the row of
      the elbow.
    best_estimators: each k's fitted estimator of its best start (None for "empty cluster").
      Fitting a clone of it on the same points gives the same clustering.
    elbow: the k of the elbow (see `elbow`), or None.
    """

    table: dict
    best_estimators: dict
    elbow: Optional[int]


def _pairs(ks, starts, entropy):
    return [(k, start, start_seed(entropy, k, start)) for k in ks for start in range(starts)]


def _local_fits(points, pairs, init, max_iter, n_jobs, starts, verbose):
    """The best (rank, estimator) of each k, fitted in threads of this process (the engine runs
    without the interpreter's lock); with `verbose`, a line as each fit ends."""
    best = {}
    workers = max(1, min(len(pairs), n_jobs or _usable_processors()))
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="as136-sweep") as pool:
        futures = {pool.submit(_fit, points, k, init, seed, max_iter): (k, start)
                   for k, start, seed in pairs}
        try:
            for future in as_completed(futures):
                k, start = futures[future]
                estimator = future.result()
                if verbose:
                    _report_fit(k, start, starts, estimator)
                if estimator is None:
                    continue
                rank = _rank(estimator.inertia_, start)
                if k not in best or rank < best[k][0]:
                    best[k] = (rank, estimator)
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    return {k: estimator for k, (_, estimator) in best.items()}


def _dask_fits(points, pairs, init, max_iter, client, starts, verbose):
    """The best estimator of each k, fitted as tasks on the workers of a dask.distributed
    Client. The points go to the cluster once; the fitted estimators stay on the workers until
    their inertias have been compared, and only each k's best comes back. With `verbose`, a
    line for each fit once all have ended (the workers' own output stays on the workers)."""
    # Keys of this sweep's own (not derived from the arguments): an identical sweep just
    # before would otherwise share them while the cluster releases them, and its tasks would
    # be lost to this one.
    scattered = client.scatter(points, hash=False)
    fits = [client.submit(_fit, scattered, k, init, seed, max_iter, pure=False)
            for k, start, seed in pairs]
    inertias = client.gather(client.map(_summary, fits, pure=False))
    if verbose:
        for (k, start, _), inertia in zip(pairs, inertias):
            _report(k, start, starts, inertia)
    chosen = {}
    for (k, start, _), inertia, fit in zip(pairs, inertias, fits):
        if inertia is None:
            continue
        rank = _rank(inertia, start)
        if k not in chosen or rank < chosen[k][0]:
            chosen[k] = (rank, fit)
    ks = list(chosen)
    estimators = client.gather([chosen[k][1] for k in ks])
    return dict(zip(ks, estimators))


def sweep(X, ks, *, init="k-means++", n_init=10, max_iter=300, random_state=None,
          client=None, n_jobs=None, silhouette=True, silhouette_sample=SILHOUETTE_SAMPLE,
          verbose=0):
    """Clusters the rows of X for each number of clusters in `ks`, from `n_init` starts each,
    and keeps each k's best start (the lowest inertia; the earlier start among equals).

    init: "k-means++", "random" or "round-robin" (one start: it draws nothing), as in
    `HartiganWong`. The random_state of start s for k clusters is drawn from `random_state`,
    k and s alone (`start_seed`), so the result does not depend on where or in which order the
    fits run. Without `client` the fits run in threads on the processors this process may use
    (at most `n_jobs`); with a dask.distributed Client, X is sent to the cluster once and every
    fit is a task on its workers, with the same results. The silhouette is computed here, on a
    sample of `silhouette_sample` points drawn from `random_state` when there are more. With
    `verbose` 1 or more, a line on standard output for each (k, start) fit as it ends: how it
    stopped, after how many passes, and its within-cluster sum of squares.
    Returns a SweepResult.
    """
    ks = [int(k) for k in ks]
    if not ks or min(ks) < 1 or len(set(ks)) != len(ks):
        raise ValueError(f"ks must be distinct numbers of clusters from 1 on, not {ks}")
    n_init = int(n_init)
    if n_init < 1:
        raise ValueError(f"n_init must be at least 1, not {n_init}")
    points = _to_float32(check_array(X, dtype=[np.float64, np.float32]), "X", copy=True)
    starts = 1 if isinstance(init, str) and init == "round-robin" else n_init
    random_state = check_random_state(random_state)
    entropy = int(random_state.randint(np.iinfo(np.int32).max))
    pairs = _pairs(ks, starts, entropy)
    if client is None:
        best = _local_fits(points, pairs, init, max_iter, n_jobs, starts, verbose)
    else:
        best = _dask_fits(points, pairs, init, max_iter, client, starts, verbose)

    sample = silhouette_sample if len(points) > silhouette_sample else None
    sample_seed = int(random_state.randint(np.iinfo(np.int32).max))
    table = {"k": np.array(ks), "inertia": np.full(len(ks), np.nan),
             "silhouette": np.full(len(ks), np.nan), "n_iter": np.full(len(ks), -1),
             "stop_reason": [EMPTY_CLUSTER] * len(ks), "start": np.full(len(ks), -1)}
    for row, k in enumerate(ks):
        estimator = best.get(k)
        if estimator is None:
            continue
        table["inertia"][row] = estimator.inertia_
        table["n_iter"][row] = estimator.n_iter_
        table["stop_reason"][row] = estimator.stop_reason_
        table["start"][row] = next(start for kk, start, seed in pairs
                                   if kk == k and seed == estimator.random_state)
        if silhouette and 2 <= k < len(points):
            try:
                table["silhouette"][row] = silhouette_score(
                    points, estimator.labels_, sample_size=sample, random_state=sample_seed)
            except ValueError:  # a sample that holds a single cluster
                pass
    found = elbow(ks, table["inertia"])
    table["elbow"] = table["k"] == found
    return SweepResult(table=table,
                       best_estimators={k: best.get(k) for k in ks}, elbow=found)
