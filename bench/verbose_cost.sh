#!/usr/bin/env bash
# What verbose costs HartiganWong.fit: the package of NEW_PYTHONPATH with verbose=0 against the
# package of BASE_PYTHONPATH (an earlier build, without verbose at all), and NEW with verbose=1
# against NEW with verbose=0. Each of ROUNDS rounds runs the three fits (one process each,
# bench/estimator_vs_kmeans.py --fit-only, the median of REPEATS fits), in turn, starting with
# a different one each round; prints each round's medians, then the medians over the rounds and
# their ratios.
# Usage: bench/verbose_cost.sh BASE_PYTHONPATH NEW_PYTHONPATH [ROUNDS] [M N K REPEATS]
set -euo pipefail
base=$1 new=$2 rounds=${3:-5}
shift $(( $# < 3 ? $# : 3 ))
size=("${@:-200000 10 20 3}")
bench=$(dirname "$0")/estimator_vs_kmeans.py
run() {  # PYTHONPATH [verbose]
  PYTHONPATH=$1 /usr/bin/python3 "$bench" --fit-only ${2:+--verbose "$2"} ${size[*]}
}
declare -a base_times=() quiet_times=() verbose_times=()
for ((round = 0; round < rounds; round++)); do
  for ((turn = 0; turn < 3; turn++)); do
    case $(( (round + turn) % 3 )) in
      0) base_times+=("$(run "$base")") ;;
      1) quiet_times+=("$(run "$new" 0)") ;;
      2) verbose_times+=("$(run "$new" 1)") ;;
    esac
  done
  echo "round $((round + 1)): base ${base_times[-1]} s, verbose=0 ${quiet_times[-1]} s," \
       "verbose=1 ${verbose_times[-1]} s"
done
/usr/bin/python3 - "${base_times[*]}" "${quiet_times[*]}" "${verbose_times[*]}" <<'PY'
import statistics, sys
base, quiet, verbose = (statistics.median(map(float, a.split())) for a in sys.argv[1:])
print(f"medians: base {base:.3f} s, verbose=0 {quiet:.3f} s, verbose=1 {verbose:.3f} s")
print(f"verbose=0 / base {quiet / base:.3f}, verbose=1 / verbose=0 {verbose / quiet:.3f}")
PY
