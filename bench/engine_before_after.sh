#!/usr/bin/env bash
# The engine benchmark before and after the Workspace, side by side: each case runs on the
# earlier engine, then on this one, alternately, so that both see the same machine load.
#
#   bench/engine_before_after.sh BUILD_DIR BEFORE_CHECKOUT [FILTER]
#
# BUILD_DIR is an optimised build of this tree (with bench/kmeans_bench); BEFORE_CHECKOUT a
# checkout of the commit before the Workspace, built there in BEFORE_CHECKOUT/build (its
# libraries are linked with bench/reference/kmeans_bench_before_workspace.cc). FILTER is a
# benchmark filter (default: every case). Prints each pair of lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
before=$(realpath "$2")
filter=${3:-.}
reference="$build/kmeans_bench_before_workspace"
if [ ! -x "$reference" ]; then
  g++ -O3 -DNDEBUG -std=c++20 -ffp-contract=off -I"$before" \
    "$here/reference/kmeans_bench_before_workspace.cc" \
    "$before/build/libas136_driver.a" "$before/build/libas136_engine.a" \
    "$before/build/libas136_textio.a" -lbenchmark -lpthread -ldl -o "$reference"
fi
cases=$("$build/bench/kmeans_bench" --benchmark_list_tests --benchmark_filter="$filter")
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
for name in $cases; do
  exact="^${name}\$"
  "$reference" --benchmark_filter="$exact" 2>/dev/null | grep '^BM_' | sed 's/^/before /'
  "$build/bench/kmeans_bench" --benchmark_filter="$exact" 2>/dev/null | grep '^BM_' | sed 's/^/after  /'
done
