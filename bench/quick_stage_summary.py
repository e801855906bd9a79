#!/usr/bin/env python3
"""Summarises the lines of quick_stage_lengths (quick_stage_lengths.sh's output) as the Markdown
table of bench/README.md: per data set, m and k, for each start, the largest and the median
longest quick-transfer stage in units of m, over the runs (every n and seed) that reached one.

Usage: quick_stage_summary.py RESULTS.tsv
"""
import collections
import statistics
import sys

ORDER = ["uniform", "blobs"]


def main():
    runs = []
    with open(sys.argv[1]) as f:
        for line in f:
            data, m, n, k, start, seed, ifault, stop, passes, visits, per_m, secs = \
                line.rstrip("\n").split("\t")
            runs.append(dict(data=data, m=int(m), n=int(n), k=int(k), start=start,
                             seed=int(seed), ifault=int(ifault), stop=stop,
                             passes=int(passes), visits=int(visits),
                             per_m=int(visits) / int(m), secs=float(secs)))
    groups = collections.OrderedDict()
    key = lambda r: (ORDER.index(r["data"]) if r["data"] in ORDER else len(ORDER),
                     r["m"] if r["data"] in ORDER else 0, r["data"], r["m"], r["k"])
    for r in sorted(runs, key=key):
        groups.setdefault((r["data"], r["m"], r["k"]), {"rr": [], "pp": []})[r["start"]].append(r)

    def cell(rs):
        stages = [r["per_m"] for r in rs if r["visits"] > 0]
        if not stages:
            return "-", "-", f"0/{len(rs)}" if rs else "-"
        return (f"{max(stages):.1f}", f"{statistics.median(stages):.1f}",
                f"{len(stages)}/{len(rs)}")

    print("| data | m | k | n | round-robin: max | median | runs with a stage | k-means++: max | median | runs with a stage |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (data, m, k), by_start in groups.items():
        ns = sorted({r["n"] for rs in by_start.values() for r in rs})
        rr, pp = cell(by_start["rr"]), cell(by_start["pp"])
        m_text = f"{m:,}".replace(",", " ")
        print(f"| {data} | {m_text} | {k} | {', '.join(map(str, ns))} | "
              f"{' | '.join(rr)} | {' | '.join(pp)} |")

    stopped = collections.Counter(r["stop"] for r in runs)
    print()
    print(f"{len(runs)} runs; stop reasons: " +
          ", ".join(f"{s} {c}" for s, c in stopped.most_common()) +
          f"; engine time {sum(r['secs'] for r in runs):.0f} s")
    print("largest stages:")
    for r in sorted(runs, key=lambda r: -r["per_m"])[:8]:
        print(f"  {r['per_m']:.2f} m: {r['data']} m={r['m']} n={r['n']} k={r['k']} "
              f"{r['start']} seed={r['seed']} passes={r['passes']} {r['stop']}")


if __name__ == "__main__":
    main()
