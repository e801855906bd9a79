#!/usr/bin/env bash
# The whole program against the Python peer (pandas + scikit-learn from Debian's packages) doing
# the same job (read_csv, KMeans from the same round-robin start, the labels written with
# to_csv), side by side on the two files of the speed benchmarks, repeated; prints every time,
# the medians, the median of the peer's time over the program's, and both within-cluster sums of
# squares.
#
#   bench/whole_program.sh PROGRAM [BASE_PROGRAM] [REPEATS]
#
# PROGRAM is a built as136; BASE_PROGRAM, if given, an earlier build timed alongside it. The
# data files are made once (bench/make_data.py) in $AS136_BENCH_DATA (default: a folder
# bench-data beside PROGRAM). Needs python3-pandas and python3-sklearn: this script is run by
# hand, so they are not in scripts/deps.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
base=${2:+$(realpath "$2")}
repeats=${3:-3}
data=${AS136_BENCH_DATA:-$(dirname "$program")/bench-data}
mkdir -p "$data"
cd "$data"
[ -s blobs.dat ] || python3 "$here/make_data.py" blobs 1000000 10 20 blobs.dat
[ -s wide.dat ] || python3 "$here/make_data.py" uniform 100000 100 wide.dat

# Seconds of wall-clock time of one run of a command reading the given standard input; its
# peak resident memory in KiB goes to the file rss.
seconds() {
  local input=$1; shift
  /usr/bin/time -f "%e %M" -o run.time "$@" <<< "$input" >/dev/null
  cut -d' ' -f2 run.time > rss
  cut -d' ' -f1 run.time
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# The peer sees both cores, with the Python that has the Debian packages; OpenBLAS settings
# meant for old builds would slow a current numpy.
peer() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=2 /usr/bin/python3 "$here/peer.py" "$@"; }

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
for row in "blobs.dat 10 20 100" "wide.dat 100 2 0"; do
  set -- $row
  file=$1 n=$2 k=$3 iter=$4
  echo "== $file: n=$n k=$k iter=$iter"
  : > new.times; : > base.times; : > peer.times; : > read.times; : > write.times
  for ((r = 0; r < repeats; r++)); do
    seconds "$n $k $iter $file new.rep" "$program" >> new.times
    cp rss new.rss
    [ -z "$base" ] || seconds "$n $k $iter $file base.rep" "$base" >> base.times
    peer "$file" "$k" "$iter" new.rep > peer.out
    awk '/^total_s/ {print $2}' peer.out >> peer.times
    awk '/^read_s/ {print $2}' peer.out >> read.times
    awk '/^write_s/ {print $2}' peer.out >> write.times
  done
  echo "program:          $(paste -sd' ' new.times)  median $(median < new.times) s, peak RSS $(cat new.rss) KiB"
  [ -z "$base" ] || echo "base program:     $(paste -sd' ' base.times)  median $(median < base.times) s"
  echo "peer (total):     $(paste -sd' ' peer.times)  median $(median < peer.times) s"
  echo "peer read_csv:    $(paste -sd' ' read.times)  median $(median < read.times) s"
  echo "peer to_csv:      $(paste -sd' ' write.times)  median $(median < write.times) s"
  echo "peer total over program: $(paste -d' ' peer.times new.times | awk '{print $1 / $2}' | median)"
  grep _wss peer.out
  if [ -n "$base" ]; then
    cmp -s <(tail -n +6 new.rep) <(tail -n +6 base.rep) && echo "reports: identical after the file names" \
      || echo "reports: DIFFER"
  fi
done
