#!/usr/bin/env python3
"""as136.HartiganWong beside scikit-learn's KMeans on the same data and the same starts:
predict, transform, fit from one start and fit from several starts, each timed side by side
(the two alternately, REPEATS times) with the median kept.

Usage: PYTHONPATH=build/python python3 bench/estimator_vs_kmeans.py [M] [N] [K] [REPEATS]
                                                                      [--sweep-only]
  (default 1000000 10 20 5). Prints one line per operation: the two medians in seconds and
  KMeans's time over HartiganWong's (above 1: HartiganWong is faster), then how far the results
  agree. Then the sweep that users make for an elbow or silhouette plot: M x N points drawn
  around 8 centres, fitted with k = 8, 16 and 32 from the same k-means++ start each; with
  --sweep-only, only the sweep. Both use every processor: KMeans through OpenMP, HartiganWong's predict and transform
  through threads of its own, its starts one per processor (one start runs on one).

  With --fit-only [--verbose V], only HartiganWong's fit from one start (the same k-means++
  centres), REPEATS times, the median printed alone: for comparing two builds of the package
  (PYTHONPATH) in runs taken alternately, as bench/verbose_cost.sh does. Verbose lines go to
  /dev/null.
"""
import contextlib
import os
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.cluster import KMeans, kmeans_plusplus
from sklearn.exceptions import ConvergenceWarning

import as136


def blobs(m, n, k, seed=42):
    """m float32 points around k centres, overlapping (spread 2 around centres in [-10, 10])."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(k, n))
    which = rng.integers(0, k, size=m)
    return (centres[which] + rng.normal(scale=2.0, size=(m, n))).astype(np.float32)


def side_by_side(repeats, ours, theirs):
    """Medians of the two callables' times, run alternately (ours first on even rounds)."""
    times = {"ours": [], "theirs": []}
    for round_ in range(repeats):
        order = [("ours", ours), ("theirs", theirs)]
        if round_ % 2:
            order.reverse()
        for name, call in order:
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return statistics.median(times["ours"]), statistics.median(times["theirs"])


def line(what, ours, theirs, note=""):
    print(f"{what:<22} HartiganWong {ours:8.3f} s   KMeans {theirs:8.3f} s   "
          f"ratio {theirs / ours:6.2f}   {note}", flush=True)


def fit_one_start(X, k, repeats, what):
    """Both fits from the same k-means++ start, side by side."""
    start = kmeans_plusplus(X, k, random_state=0)[0]
    hw = as136.HartiganWong(k, init=start, max_iter=300).fit(X)
    km = KMeans(k, init=start, n_init=1, max_iter=300).fit(X)
    line(what, *side_by_side(
        repeats, lambda: as136.HartiganWong(k, init=start, max_iter=300).fit(X),
        lambda: KMeans(k, init=start, n_init=1, max_iter=300).fit(X)),
        f"inertia {hw.inertia_:.7g} against {km.inertia_:.7g}")
    return hw, km


def fit_only(X, k, start, repeats, verbose):
    """The median time of HartiganWong's fit from `start`, printed alone."""
    options = {"verbose": verbose} if verbose is not None else {}
    times = []
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        for _ in range(repeats):
            begin = time.perf_counter()
            as136.HartiganWong(k, init=start, max_iter=300, **options).fit(X)
            times.append(time.perf_counter() - begin)
    print(f"{statistics.median(times):.6f}")


def sweep(m, n, repeats):
    """More clusters than the data hold: the quick-transfer stage's hardest work."""
    X = blobs(m, n, 8)
    print(f"m = {m}, n = {n}, points around 8 centres, {repeats} repeats", flush=True)
    for k in (8, 16, 32):
        fit_one_start(X, k, repeats, f"fit, one start, k={k}")


def main():
    args = [a for a in sys.argv[1:] if a not in ("--sweep-only", "--fit-only")]
    verbose = None
    if "--verbose" in args:
        at = args.index("--verbose")
        verbose = int(args[at + 1])
        del args[at:at + 2]
    defaults = [1000000, 10, 20, 5]
    m, n, k, repeats = [int(a) for a in args[:4]] + defaults[len(args[:4]):]
    if "--fit-only" in sys.argv[1:]:
        X = blobs(m, n, k)
        fit_only(X, k, kmeans_plusplus(X, k, random_state=0)[0], repeats, verbose)
        return
    warnings.simplefilter("ignore", ConvergenceWarning)
    if "--sweep-only" in sys.argv[1:]:
        sweep(m, n, repeats)
        return
    X = blobs(m, n, k)
    print(f"m = {m}, n = {n}, k = {k}, {repeats} repeats, float32 points", flush=True)

    # Fitted once from the same start, for predict and transform.
    hw, km = fit_one_start(X, k, repeats, "fit, one start")

    several = 4
    hw4 = as136.HartiganWong(k, n_init=several, random_state=1).fit(X)
    km4 = KMeans(k, n_init=several, random_state=1).fit(X)
    line(f"fit, {several} k-means++ starts", *side_by_side(
        repeats, lambda: as136.HartiganWong(k, n_init=several, random_state=1).fit(X),
        lambda: KMeans(k, n_init=several, random_state=1).fit(X)),
        f"inertia {hw4.inertia_:.7g} against {km4.inertia_:.7g}")

    # The same centres in both for predict and transform.
    km.cluster_centers_ = hw.cluster_centers_.copy()
    same = np.mean(hw.predict(X) == km.predict(X))
    line("predict", *side_by_side(repeats * 3, lambda: hw.predict(X), lambda: km.predict(X)),
         f"same label for {100 * same:.4f} % of the points")
    gap = np.max(np.abs(hw.transform(X) - km.transform(X)))
    line("transform", *side_by_side(repeats * 3, lambda: hw.transform(X),
                                    lambda: km.transform(X)),
         f"largest difference {gap:.2g} (KMeans: float32)")

    sweep(m, n, repeats)


if __name__ == "__main__":
    main()
