#!/usr/bin/env bash
# Installs the Python package as a Python user does, without a package index: `pip install
# --no-build-isolation .` into a fresh virtual environment that sees Debian's packages
# (numpy, scikit-learn, matplotlib, setuptools, pybind11), then uses it: the version, a fit and
# a prediction, `python -m as136.plot` on a report of the program, and the console script
# `as136-cluster` that pip installs, whose clusters must be those of the report. Then
# `python -m build --wheel --no-isolation` of the same tree (which reuses the extension module
# just built), installed into a second fresh environment and imported there, its console
# script run.
# Everything happens in a copy of the sources in a temporary directory: pip and setuptools
# write their build files into the tree they build, in its build/ folder only: at the end the
# Python sources' folder holds what it held before (no as136.egg-info, no build folder).
# Usage: pip_install_test.sh SOURCE_DIR PROGRAM VERSION
set -euo pipefail
source=$1 program=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "pip install test: $*" >&2; exit 1; }
# Output of a step, shown only when it fails.
step() {
  local log="$work/step.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH

mkdir "$work/src" "$work/run"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./dist --exclude='*.egg-info' \
  --exclude=__pycache__ -cf - . | tar -C "$work/src" -xf -

(cd "$work/src/python" && find . | sort) >"$work/python-files-before"

step /usr/bin/python3 -m venv --system-site-packages "$work/venv"
python="$work/venv/bin/python"
step "$python" -m pip install --no-build-isolation "$work/src"

cp "$source/examples/penguins.dat" "$work/run/"
(cd "$work/run" && "$program" < "$source/examples/penguins.params") || fail "the program failed"
check='
import sys
import numpy as np
import as136
prefix, version = sys.argv[1], sys.argv[2]
assert as136.__file__.startswith(prefix), (as136.__file__, prefix)
assert as136.__version__ == version, (as136.__version__, version)
report = as136.read_report("penguins.rep")
points = np.loadtxt("penguins.dat")
fitted = as136.HartiganWong(3, init="round-robin", max_iter=100).fit(points)
assert (fitted.labels_ + 1 == report.IC1).all() and (fitted.cluster_sizes_ == report.NC).all()
assert (fitted.predict(fitted.cluster_centers_) == np.arange(3)).all()
'
(cd "$work/run" && "$python" -c "$check" "$work/venv/" "$version") \
  || fail "the package installed by pip did not reproduce the report"
(cd "$work/run" && MPLBACKEND=Agg "$python" -m as136.plot penguins.rep penguins.dat -o c.pdf) \
  || fail "python -m as136.plot failed"
head -c 5 "$work/run/c.pdf" | grep -q '%PDF-' || fail "as136.plot wrote no PDF"
cluster="$work/venv/bin/as136-cluster"
[ -x "$cluster" ] || fail "pip installed no as136-cluster script"
[ "$("$cluster" --version)" = "as136-cluster (as136) $version" ] || fail "as136-cluster --version"
# Its rows' clusters (the last but one field) against the report's (the second field of the
# point records, which follow the *B2 heading up to the *B3 heading).
(cd "$work/run" && "$cluster" penguins.dat -k 3 --init round-robin --max-iter 100 -o rows.csv) \
  || fail "as136-cluster failed"
cmp <(awk -F, '{print $(NF-1)}' "$work/run/rows.csv") \
    <(sed -n '/^ *\*B2/,/^ *\*B3/p' "$work/run/penguins.rep" | sed '1d;$d' |
      tr -d ' ' | cut -d, -f2) \
  || fail "as136-cluster's clusters are not those of the program's report"

step "$python" -m build --wheel --no-isolation --outdir "$work/dist" "$work/src"
wheels=("$work/dist"/as136-"$version"-*.whl)
[ -f "${wheels[0]}" ] || fail "no wheel as136-$version in $work/dist"
step /usr/bin/python3 -m venv --system-site-packages "$work/wheel-venv"
step "$work/wheel-venv/bin/python" -m pip install "${wheels[0]}"
(cd "$work/run" && "$work/wheel-venv/bin/python" -c "$check" "$work/wheel-venv/" "$version") \
  || fail "the package installed from the wheel did not reproduce the report"
[ "$("$work/wheel-venv/bin/as136-cluster" --version)" = "as136-cluster (as136) $version" ] \
  || fail "the wheel installed no working as136-cluster script"
(cd "$work/src/python" && find . | sort) >"$work/python-files-after"
diff "$work/python-files-before" "$work/python-files-after" >&2 \
  || fail "the builds left files in the Python sources' folder (above: > added, < removed)"
echo "pip install test: the package installs with pip and from its wheel, version $version"
