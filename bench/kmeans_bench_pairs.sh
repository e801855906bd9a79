#!/usr/bin/env bash
# kmeans_bench of two builds side by side: each case runs REPEATS times on each, alternately
# (base then now, now then base, ...), so that both see the same machine load; then per case the
# medians of Google Benchmark's wall-clock and CPU times, their ratios and both runs' counters.
#
#   bench/kmeans_bench_pairs.sh BUILD BASE_BUILD [REPEATS] [FILTER]
#
# BUILD and BASE_BUILD are optimised builds, each with bench/kmeans_bench (the base's may be of
# an earlier commit). REPEATS defaults to 5, FILTER (a benchmark filter) to every case. Cases
# whose counters differ are different runs, not a speed comparison: the table marks them. With
# PAIRS_KEEP=DIR in the environment, the raw results stay in DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
now=$(realpath "$1")/bench/kmeans_bench
base=$(realpath "$2")/bench/kmeans_bench
repeats=${3:-5}
filter=${4:-.}
if [ -n "${PAIRS_KEEP:-}" ]; then
  raw=$PAIRS_KEEP
  mkdir -p "$raw"
else
  raw=$(mktemp -d)
  trap 'rm -rf "$raw"' EXIT
fi
count=0
one() {  # one() WHICH BINARY CASE: the case's results as $raw/NUMBER.WHICH.json
  count=$((count + 1))
  "$2" --benchmark_filter="^$3\$" --benchmark_format=json >"$raw/$count.$1.json" 2>/dev/null
}
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
for name in $("$now" --benchmark_list_tests --benchmark_filter="$filter"); do
  for ((r = 0; r < repeats; ++r)); do
    if ((r % 2 == 0)); then
      one base "$base" "$name"; one now "$now" "$name"
    else
      one now "$now" "$name"; one base "$base" "$name"
    fi
  done
done
python3 "$here/kmeans_bench_pairs_table.py" "$raw"
