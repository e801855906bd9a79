#!/usr/bin/env bash
# as136-cluster (the Python package's command) against the program itself on the same data
# file, side by side: the 10^6 x 10 blobs of make_data.py, k = 20 from the round-robin start,
# iter = 100. Runs alternate (program, command, program, ...); prints every time, the medians,
# their ratio and the peak RSS, and checks that the command's clusters are the report's.
#
#   bench/command_vs_program.sh BUILD [REPEATS]
#
# BUILD is an optimised build with the Python package (BUILD/as136, BUILD/python). The data
# file is made once in $AS136_BENCH_DATA (default: BUILD/bench-data), as whole_program.sh makes
# it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
repeats=${2:-5}
data=${AS136_BENCH_DATA:-$build/bench-data}
mkdir -p "$data"
cd "$data"
[ -s blobs.dat ] || /usr/bin/python3 "$here/make_data.py" blobs 1000000 10 20 blobs.dat

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# Seconds of wall-clock time of one run of a command reading the given standard input; the
# peak resident memory in KiB goes to the file rss.
seconds() {
  local input=$1; shift
  /usr/bin/time -f "%e %M" -o run.time "$@" <<< "$input" >/dev/null
  cut -d' ' -f2 run.time > rss
  cut -d' ' -f1 run.time
}
program=("$build/as136")
command=(env PYTHONPATH="$build/python" /usr/bin/python3 -m as136 blobs.dat -k 20
         --init round-robin --max-iter 100 -o rows.csv)

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
: > program.times; : > command.times
for ((r = 0; r < repeats; r++)); do
  seconds "10 20 100 blobs.dat blobs.rep" "${program[@]}" >> program.times
  cp rss program.rss
  seconds "" "${command[@]}" >> command.times
  cp rss command.rss
done
p=$(median < program.times) c=$(median < command.times)
echo "program:  $(paste -sd' ' program.times)  median $p s, peak RSS $(cat program.rss) KiB"
echo "command:  $(paste -sd' ' command.times)  median $c s, peak RSS $(cat command.rss) KiB"
echo "ratio command / program: $(awk -v c="$c" -v p="$p" 'BEGIN {printf "%.2f", c / p}')"
# The clusters: the last but one field of each row against the report's point records.
if cmp -s <(awk -F, '{print $(NF-1)}' rows.csv) \
          <(sed -n '/^ *\*B2/,/^ *\*B3/p' blobs.rep | sed '1d;$d' | tr -d ' ' | cut -d, -f2); then
  echo "clusters: the command's equal the report's"
else
  echo "clusters: DIFFER from the report's"
  exit 1
fi
