#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build, one after the other, each from its corpus.
#   bash fuzz/run.sh BUILD_DIR SECONDS [TARGET...]     (TARGET: real_parse, real_format, statements)
# Each target runs for SECONDS (or stops at a failure), starting from the corpus kept in
# fuzz/corpus/TARGET and what earlier runs in BUILD_DIR found. The inputs it finds go to
# BUILD_DIR/fuzz/work/TARGET, never into the kept corpus; a failing input is kept as
# BUILD_DIR/fuzz/artifacts/TARGET-crash-... and the script exits non-zero.
# Extra libFuzzer options may be given in FUZZ_OPTIONS (e.g. FUZZ_OPTIONS=-runs=10000000).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(real_parse real_format statements)

for target in "${targets[@]}"; do
  work="$build/fuzz/work/$target"
  artifacts="$build/fuzz/artifacts"
  mkdir -p "$work" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$artifacts/$target-")
  # One float per four bytes: a few per input keep the executions many.
  [ "$target" = real_format ] && options+=(-max_len=16)
  # Statements of a few KiB: names near their length, long repeat counts, many records.
  [ "$target" = statements ] && options+=(-max_len=4096)
  [ -e "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
  echo "fuzzing $target for ${seconds}s" >&2
  # shellcheck disable=SC2086
  "$build/fuzz/${target}_fuzz" "${options[@]}" ${FUZZ_OPTIONS:-} "$work" "$here/corpus/$target" \
    2>"$build/fuzz/$target.log" || {
    tail -n 40 "$build/fuzz/$target.log" >&2
    echo "fuzz target $target failed; log in $build/fuzz/$target.log" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz/$target.log" >&2 || true
done
