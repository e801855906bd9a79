#!/usr/bin/env bash
# Why each kept problem's run stopped, as the engine of PROGRAM tells it: for every folder under
# DIR that holds `params` and `in.dat` (compare_with_base.py's KEEP_DIR), runs PROGRAM there
# under gdb and prints the folder, the engine's stop reason and its longest quick-transfer stage
# in visits per point. PROGRAM must be built with debugging information (RelWithDebInfo).
#
#   bench/stop_reasons.sh PROGRAM DIR
set -euo pipefail
program=$(realpath "$1")
for folder in "$2"/*/; do
  line=$(cd "$folder" && gdb -q -batch -nx \
    -ex 'set breakpoint pending on' \
    -ex 'break as136::engine::kmeans_cluster' \
    -ex 'run < params > /dev/null' \
    -ex 'set $w = &ws' \
    -ex 'finish' \
    -ex 'printf "STOP %d %ld %d\n", (int)$w->stop_reason, $w->longest_quick_stage, $w->m_' \
    "$program" 2>/dev/null | grep '^STOP' || true)
  echo "$(basename "$folder") ${line:-STOP none}"
done
