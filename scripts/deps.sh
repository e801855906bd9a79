#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: a C++20 compiler, CMake,
# GoogleTest and Google Benchmark, and clang with libFuzzer's runtime for the fuzz targets, from
# Debian's packages.
set -euo pipefail
missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
[ -e /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -e /usr/lib/cmake/GTest ] || missing+=(libgtest-dev libgmock-dev)
[ -e /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || [ -e /usr/lib/cmake/benchmark ] || missing+=(libbenchmark-dev)
command -v setpriv >/dev/null || missing+=(util-linux)
command -v clang++ >/dev/null || missing+=(clang)
# libFuzzer's runtime (and the sanitizers'), in the package that matches Debian's clang.
if ! command -v clang++ >/dev/null ||
   [ ! -e "$(clang++ --print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
  missing+=(libclang-rt-dev)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq "${missing[@]}" </dev/null
fi
