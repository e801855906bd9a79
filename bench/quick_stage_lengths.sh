#!/usr/bin/env bash
# The longest quick-transfer stage over a corpus of ordinary data (the table of README.md):
# uniform and blob data at m = 10^4 ... 10^7, the data sets of Debian's python3-sklearn, k = 2
# ... 200, the program's round-robin start and k-means++. About half an hour of one core, a third
# of it the one run at 10^7 points.
#
#   bench/quick_stage_lengths.sh BUILD OUT
#
# BUILD holds bench/quick_stage_lengths; OUT receives sets/ (the exported data sets),
# stages.tsv (one line per run; a run already in it is not made again, so an interrupted
# measurement goes on where it stopped) and summary.md (quick_stage_summary.py's table).
# Needs Debian's python3-sklearn (run by hand, so not in scripts/deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "$1")/bench/quick_stage_lengths
out=$2
mkdir -p "$out"
[ -s "$out/sets/sets.tsv" ] || /usr/bin/python3 "$here/export_sklearn_sets.py" "$out/sets" >/dev/null
touch "$out/stages.tsv"

# run DATA M N K START FIRST_SEED LAST_SEED: one run per seed, unless stages.tsv has it.
run() {
  local data=$1 m=$2 n=$3 k=$4 start=$5 seed label
  label=$(basename "$data" .f32)
  for ((seed = $6; seed <= $7; ++seed)); do
    if ! grep -q -P "^$label\t$m\t$n\t$k\t$start\t$seed\t" "$out/stages.tsv"; then
      "$tool" "$data" "$m" "$n" "$k" "$start" "$seed" "$seed" >>"$out/stages.tsv"
    fi
  done
}

# Generated data: every n and k at 10^4 (10 seeds) and 10^5 (3 seeds); at 10^6 one seed, and
# for n = 50 only k <= 8; at 10^7 uniform data, n = 10, k = 20, from the round-robin start (the
# run of the first report of long stages, at five times its size).
for m in 10000 100000 1000000; do
  seeds=$([ $m = 10000 ] && echo 10 || ([ $m = 100000 ] && echo 3 || echo 1))
  for n in 2 10 50; do
    for k in 2 8 20 50 200; do
      [ $m = 1000000 ] && [ $n = 50 ] && [ $k -gt 8 ] && continue
      for data in uniform blobs; do
        for start in rr pp; do run $data $m $n $k $start 1 "$seeds"; done
      done
    done
  done
done

# The shipped data sets at their own size, every k below m: the round-robin start on the file
# order (seed 0) and four shuffles of it, k-means++ with five seeds.
while IFS=$'\t' read -r name m n; do
  for k in 2 8 20 50 200; do
    [ "$k" -lt "$m" ] || continue
    run "$out/sets/$name.f32" "$m" "$n" "$k" rr 0 4
    run "$out/sets/$name.f32" "$m" "$n" "$k" pp 1 5
  done
done <"$out/sets/sets.tsv"

run uniform 10000000 10 20 rr 1 1

python3 "$here/quick_stage_summary.py" "$out/stages.tsv" >"$out/summary.md"
cat "$out/summary.md"
