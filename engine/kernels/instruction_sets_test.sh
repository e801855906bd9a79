#!/usr/bin/env bash
# In a program, AVX instructions are found only in the kernels' own functions: AVX and AVX2 ones
# in namespace as136::engine::avx2 (engine/kernels/avx2.cc) or as136::engine::avx512
# (engine/kernels/avx512.cc), AVX-512 ones in the latter alone. Those files alone are compiled
# with those instruction sets; a function of a header they call that is not inlined there gets
# an out-of-line copy (or a clone) with their instructions under the header's name, and the
# linker may keep that copy for every caller, the portable kernels and the stages included:
# the program would then fail on a processor without the set, which this processor cannot
# show by running it.
#
# Usage: instruction_sets_test.sh PROGRAM
set -euo pipefail
program=$1
listing=$(objdump -d --no-show-raw-insn -C "$program")
# Each function with an instruction of the VEX or EVEX encoding (a mnemonic v... on xmm, ymm or
# zmm registers, or vzeroupper), and each with one of AVX-512 alone (a zmm register, a mask
# register k0-k7, or a masking {%k}).
functions_with() {
  awk -v pattern="$1" '
    /^[0-9a-f]+ <.*>:$/ { function_name = $0; next }
    $0 ~ pattern { print function_name }' <<<"$listing" | sort -u
}
with_avx=$(functions_with '\tv[a-z0-9]+([ \t].*%[xyz]mm|[ \t]*$)')
with_avx512=$(functions_with '%zmm|%k[0-7]|\{%k')
for kernels in avx2 avx512; do
  if ! grep -q "as136::engine::$kernels::" <<<"$with_avx"; then
    echo "FAIL: no ${kernels^^} kernels found in $program"
    exit 1
  fi
done
elsewhere=$(grep -v -e 'as136::engine::avx2::' -e 'as136::engine::avx512::' <<<"$with_avx" ||
            true)
if [ -n "$elsewhere" ]; then
  echo "FAIL: AVX instructions outside the kernels:"
  echo "$elsewhere"
  exit 1
fi
elsewhere=$(grep -v 'as136::engine::avx512::' <<<"$with_avx512" || true)
if [ -n "$elsewhere" ]; then
  echo "FAIL: AVX-512 instructions outside the AVX-512 kernels:"
  echo "$elsewhere"
  exit 1
fi
echo "ok: AVX instructions only in the AVX2 and AVX-512 kernels, AVX-512 ones only in the latter"
