#!/usr/bin/env bash
# Builds everything and runs every test twice: in the optimised build, and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer so that memory errors fail the run. Both runs
# include the Python package's tests and the install test (CTest tests as well); the Python
# extension itself is built without the sanitizers in both. Then builds the whole-program tests
# of the signals that end a run with ThreadSanitizer and runs them (a race reported in any
# process fails its test), and builds the libFuzzer targets with clang and runs each for a
# bounded time from its corpus in fuzz/corpus (a crash fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAS136_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAS136_TSAN=ON -DAS136_PYTHON=OFF \
  >/dev/null
cmake --build build-tsan -j "$jobs" --target endings_test signal_storm_test termination_test \
  start_up_signals_test
ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(termination_test|signal_storm_test|start_up_signals_test)[.]|^endings_test[.]ConsoleEvents[.]'
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAS136_SANITIZE=ON \
  -DAS136_FUZZ=ON -DAS136_PYTHON=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
bash fuzz/run.sh build-fuzz 30
