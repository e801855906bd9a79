#!/usr/bin/env bash
# Builds everything and runs every test twice: in the optimised build, and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer so that memory errors fail the run.
# Both runs include the Python package's tests and the install test (CTest tests as well); the
# Python extension itself is built without the sanitizers in both.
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
