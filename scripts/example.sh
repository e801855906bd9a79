#!/usr/bin/env bash
# Builds the program and runs it on the bundled penguin measurements; shows the report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target as136
mkdir -p build/example
cp examples/penguins.dat build/example/
(cd build/example && ../as136 < ../../examples/penguins.params)
cat build/example/penguins.rep
