#!/usr/bin/env bash
# Times whole runs of the program on the same points read from a data file and piped on standard
# input (CONIN$), side by side, and prints the median of each and their ratio.
#
# Usage: bench/piped_points.sh PROGRAM [RUNS] [POINTS]
# The points are generated: POINTS (default 200 000) points of 2 coordinates, about 2.4 MB; k = 2
# and iter = 1 keep the clustering short, so reading dominates.
set -euo pipefail
prog=$(readlink -f "$1")
runs=${2:-7}
points=${3:-200000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
awk -v m="$points" 'BEGIN { srand(136); for (i = 0; i < m; i++) printf "%.6f %.6f\n", rand() * 100, rand() * 100 }' >points.dat
echo "2 2 1 points.dat file.rep" >file.params
echo "2 2 1 CONIN\$ pipe.rep" >pipe.params

# Seconds of one run, to the millisecond.
time_run() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
from_file() { "$prog" <file.params; }
from_pipe() { cat pipe.params points.dat | "$prog"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

file_times=() pipe_times=()
for ((i = 0; i < runs; i++)); do
  file_times+=("$(time_run from_file)")
  pipe_times+=("$(time_run from_pipe)")
done
cmp -s <(grep -v -e infile= -e outfile= file.rep) <(grep -v -e infile= -e outfile= pipe.rep) ||
  { echo "the two reports differ" >&2; exit 1; }
file_ms=$(printf '%s\n' "${file_times[@]}" | median)
pipe_ms=$(printf '%s\n' "${pipe_times[@]}" | median)
echo "$(wc -c <points.dat) bytes, $points points, median of $runs runs"
echo "data file: $file_ms ms   piped on CONIN\$: $pipe_ms ms   ratio $(awk -v a="$pipe_ms" -v b="$file_ms" 'BEGIN { printf "%.2f", a / b }')"
