#!/usr/bin/env python3
"""The Python peer of the whole-program benchmark: the same job as the program (a data file in,
each point's cluster in a file out) with pandas read_csv, scikit-learn KMeans (Lloyd) from the
same round-robin start the program uses and the labels written with to_csv; and the report's
within-cluster sum of squares for comparison.

Usage: peer.py DATA_FILE K ITER [REPORT]
  Writes each point's cluster (1 to K, one a line) to peer_labels.csv in the current folder.
  Prints "read_s", "kmeans_s", "write_s", "total_s" (the three together) and "peer_wss"; with
  REPORT (the program's report on the same file) also "program_wss": the sum over the points of
  the squared distance to the mean of the cluster the report gives them, in double precision.
Run with OMP_NUM_THREADS=2 to let scikit-learn use both cores.
"""
import sys
import time

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans


def main():
    path, k, iters = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    start = time.perf_counter()
    x = pd.read_csv(path, sep=r"\s+", header=None, dtype=np.float32, engine="c").to_numpy()
    read_done = time.perf_counter()
    # Point i (0-based) to cluster i mod k; the centres are the clusters' means.
    labels = np.arange(len(x)) % k
    init = np.stack([x[labels == l].mean(axis=0, dtype=np.float64) for l in range(k)])
    model = KMeans(n_clusters=k, init=init.astype(np.float32), n_init=1, max_iter=max(iters, 1),
                   algorithm="lloyd")
    model.fit(x)
    fit_done = time.perf_counter()
    pd.Series(model.labels_ + 1).to_csv("peer_labels.csv", header=False, index=False)
    done = time.perf_counter()
    print("read_s %.3f" % (read_done - start))
    print("kmeans_s %.3f" % (fit_done - read_done))
    print("write_s %.3f" % (done - fit_done))
    print("total_s %.3f" % (done - start))
    print("peer_wss %.6e" % model.inertia_)
    if len(sys.argv) > 4:
        ic1 = []
        with open(sys.argv[4], "rb") as report:
            in_points = False
            for line in report:
                if line.startswith(b" *B2"):
                    in_points = True
                elif line.startswith(b" *B3"):
                    break
                elif in_points:
                    ic1.append(int(line.split(b",")[1]) - 1)
        ic1 = np.array(ic1)
        xd = x.astype(np.float64)
        wss = 0.0
        for l in range(k):
            members = xd[ic1 == l]
            if len(members):
                wss += ((members - members.mean(axis=0)) ** 2).sum()
        print("program_wss %.6e" % wss)


if __name__ == "__main__":
    main()
