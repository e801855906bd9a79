#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: a C++20 compiler, CMake,
# GoogleTest and Google Benchmark; clang with libFuzzer's runtime for the fuzz targets; and for
# the Python package pybind11, the headers of Debian's python3, numpy, scikit-learn, matplotlib,
# pytest and Dask's distributed scheduler, the tools that install and build it as Python users
# do (venv, pip, setuptools, wheel, build), with man-db and groff to render the man page; all
# from Debian's packages.
set -euo pipefail
missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
[ -e /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -e /usr/lib/cmake/GTest ] || missing+=(libgtest-dev libgmock-dev)
[ -e /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || [ -e /usr/lib/cmake/benchmark ] || missing+=(libbenchmark-dev)
command -v setpriv >/dev/null || missing+=(util-linux)
# The Python package is built for and tested with Debian's own interpreter, /usr/bin/python3.
[ -e /usr/lib/cmake/pybind11 ] || [ -e /usr/share/cmake/pybind11 ] || missing+=(pybind11-dev)
python_has() { [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import $1" 2>/dev/null; }
[ -x /usr/bin/python3 ] && [ -n "$(find /usr/include -maxdepth 2 -name Python.h -path '*python3*' 2>/dev/null | head -1)" ] \
  || missing+=(python3-dev)
python_has numpy || missing+=(python3-numpy)
python_has sklearn || missing+=(python3-sklearn)
python_has matplotlib || missing+=(python3-matplotlib)
python_has pytest || missing+=(python3-pytest)
# `pip install .` and `python3 -m build` of the package, offline, in virtual environments.
python_has ensurepip || missing+=(python3-venv)
python_has pip || missing+=(python3-pip)
python_has setuptools || missing+=(python3-setuptools)
python_has wheel || missing+=(python3-wheel)
python_has build || missing+=(python3-build)
python_has pybind11 || missing+=(python3-pybind11)
# The sweep over k on a Dask cluster, and its test on a local cluster of worker processes.
python_has distributed || missing+=(python3-distributed)
command -v man >/dev/null || missing+=(man-db)
command -v groff >/dev/null || missing+=(groff)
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
