#!/usr/bin/env python3
"""Writes the data files of the whole-program benchmarks, values as %.6g, one point a line.

Usage: make_data.py blobs M N K FILE   overlapping Gaussian blobs: K centres uniform in
                                       [-10, 10]^N, standard deviation 5
       make_data.py uniform M N FILE   values uniform in [-100, 100]
Fixed seed, so the same arguments give the same file.
"""
import random
import sys


def main():
    kind = sys.argv[1]
    rng = random.Random(136)
    if kind == "blobs":
        m, n, k, path = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        centres = [[rng.uniform(-10, 10) for _ in range(n)] for _ in range(k)]
        def point():
            c = centres[rng.randrange(k)]
            return [c[j] + rng.gauss(0, 5) for j in range(n)]
    else:
        m, n, path = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        def point():
            return [rng.uniform(-100, 100) for _ in range(n)]
    with open(path, "w") as f:
        for _ in range(m):
            f.write(" ".join("%.6g" % v for v in point()))
            f.write("\n")


if __name__ == "__main__":
    main()
