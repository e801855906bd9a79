#!/usr/bin/env python3
"""The table of kmeans_bench_pairs.sh from the JSON files it collected (NUMBER.base.json,
NUMBER.now.json): per case the medians of the wall-clock and CPU times of each build, now / base
for both, the smallest and largest CPU-time ratio of a pair (the two runs made one after the
other), and the runs' counters (ifault, passes; the longest quick-transfer stage in units of m
where the build tells it)."""
import collections
import glob
import json
import os
import statistics
import sys

SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def main():
    cases = collections.OrderedDict()
    files = sorted(glob.glob(os.path.join(sys.argv[1], "*.json")),
                   key=lambda p: int(os.path.basename(p).split(".")[0]))
    for path in files:
        which = os.path.basename(path).split(".")[1]
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                case = cases.setdefault(b["name"], {w: {"real": [], "cpu": [], "counters": None}
                                                    for w in ("base", "now")})[which]
                unit = SECONDS[b["time_unit"]]
                case["real"].append(b["real_time"] * unit)
                case["cpu"].append(b["cpu_time"] * unit)
                case["counters"] = (int(b["ifault"]), int(b["passes"]), b.get("longest_stage"))
    print("| case | pairs | wall: base (s) | now (s) | now / base | CPU: base (s) | now (s) "
          "| now / base | pairs' CPU ratios | ifault, passes | longest stage / m |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, case in cases.items():
        base, now = case["base"], case["now"]
        same = base["counters"][:2] == now["counters"][:2]
        cells = []
        for kind in ("real", "cpu"):
            b, n = statistics.median(base[kind]), statistics.median(now[kind])
            ratio = f"{n / b:.3f}" if same else f"({n / b:.2f}, other runs)"
            cells += [f"{b:.4g}", f"{n:.4g}", ratio]
        pairs = [n / b for b, n in zip(base["cpu"], now["cpu"])]
        cells.append(f"{min(pairs):.2f} to {max(pairs):.2f}")
        counters = "%d, %d" % base["counters"][:2]
        if not same:
            counters += "; now %d, %d" % now["counters"][:2]
        longest = now["counters"][2]
        longest = "" if longest is None else f"{longest:.1f}"
        print(f"| {name.replace('BM_KmeansCluster/', '')} | {min(len(base['real']), len(now['real']))} "
              f"| {' | '.join(cells)} | {counters} | {longest} |")


if __name__ == "__main__":
    main()
