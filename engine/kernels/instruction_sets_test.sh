#!/usr/bin/env bash
# In a program, AVX instructions are found only in the AVX2 kernels' own functions (namespace
# as136::engine::avx2 of engine/kernels/avx2.cc). That file alone is compiled with -mavx2; a
# function of a header it calls that is not inlined there gets an out-of-line copy (or a
# clone) with AVX instructions under the header's name, and the linker may keep that copy for
# every caller, the portable kernels and the stages included: the program would then fail on a
# processor without AVX2, which this processor cannot show by running it.
#
# Usage: instruction_sets_test.sh PROGRAM
set -euo pipefail
program=$1
listing=$(objdump -d --no-show-raw-insn -C "$program")
# Each function with an instruction of the VEX encoding (a mnemonic v... on xmm or ymm
# registers, or vzeroupper).
with_avx=$(awk '
  /^[0-9a-f]+ <.*>:$/ { function_name = $0; next }
  /\tv[a-z0-9]+([ \t].*%[xy]mm|[ \t]*$)/ { print function_name }' <<<"$listing" | sort -u)
if ! grep -q 'as136::engine::avx2::' <<<"$with_avx"; then
  echo "FAIL: no AVX2 kernels found in $program"
  exit 1
fi
elsewhere=$(grep -v 'as136::engine::avx2::' <<<"$with_avx" || true)
if [ -n "$elsewhere" ]; then
  echo "FAIL: AVX instructions outside the AVX2 kernels:"
  echo "$elsewhere"
  exit 1
fi
echo "ok: AVX instructions only in the AVX2 kernels"
