#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses what was installed: the program on the
# bundled example, the man page rendered with warnings checked, and (when the build has it) the
# Python package imported by Debian's python3 from the prefix alone.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WITH_PYTHON(0|1)
set -euo pipefail
build=$1 source=$2 with_python=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
# The project's one version, which the man page and the Python package carry.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

work="$prefix/work"
mkdir "$work"
cp "$source/examples/penguins.dat" "$work/"
(cd "$work" && "$prefix/bin/as136" < "$source/examples/penguins.params") || fail "installed program failed"
grep -q '^ \*B0, ifault=           0' "$work/penguins.rep" || fail "no *B0 record with ifault 0 in the report"

page="$prefix/share/man/man1/as136.1"
[ -f "$page" ] || fail "no man page at $page"
rendered=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err") \
  || fail "man failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man page warnings: $(cat "$work/man.err")"
for section in NAME SYNOPSIS "PARAMETER STATEMENT" "DATA FILE" REPORT "EXIT STATUS" DIAGNOSTICS; do
  grep -q "^$section" <<<"$rendered" || fail "man page has no $section section"
done
tail -n 1 <<<"$rendered" | grep -q "as136 $version" || fail "man page footer without as136 $version"

if [ "$with_python" = 1 ]; then
  package=$(find "$prefix" -type d -name as136 -path '*-packages/as136')
  [ -n "$package" ] || fail "no Python package under $prefix"
  # From the work directory, with only the prefix's site directory on the path.
  (cd "$work" && PYTHONPATH="$(dirname "$package")" /usr/bin/python3 -s - "$package" "$version" <<'PY'
import sys
import numpy as np
import as136
assert as136.__file__.startswith(sys.argv[1]), as136.__file__
assert as136.__version__ == sys.argv[2], as136.__version__
report = as136.read_report("penguins.rep")
points = np.loadtxt("penguins.dat", dtype=np.float32)
fitted = as136.HartiganWong(3, init="round-robin", max_iter=100).fit(points)
assert (fitted.labels_ + 1 == report.IC1).all() and (fitted.cluster_sizes_ == report.NC).all()
PY
  ) || fail "the installed Python package did not reproduce the report"
  (cd "$work" && PYTHONPATH="$(dirname "$package")" MPLBACKEND=Agg /usr/bin/python3 -s \
      -m as136.plot penguins.rep penguins.dat -o clusters.svg) || fail "as136.plot failed"
  grep -q '<svg' "$work/clusters.svg" || fail "as136.plot wrote no SVG"
fi
echo "install test: the installed files work"
