// Rendering of a single-precision real into its 15-character record field.
//
// - Digits first: the exact binary value m * 2^e of the real is rounded to a number of significant
//   decimal digits with integer arithmetic only, to nearest, ties to the even digit.
// - Layout second: not-a-number (either sign) as NaN, the infinities as Infinity and -Infinity,
//   both zeros as 0.0000000E+00; any other x in the fixed form with seven significant digits when
//   0.1 <= |x| < 10 000 000 after rounding to seven digits, otherwise in the exponent form with
//   eight (d.dddddddE+dd).
// - Nothing is allocated and the C library's formatted output is not used; the result does not
//   depend on the floating-point environment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace as136::textio {

// A value rounded to `count` significant decimal digits.
struct DecimalDigits {
  uint32_t digits;   // 10^(count-1) <= digits < 10^count
  int32_t exponent;  // decimal exponent of the first digit: value = digits * 10^(exponent-count+1)
};

// Rounds mantissa * 2^binary_exponent to `count` significant decimal digits, to nearest with ties
// to the even last digit; a value that rounds up to the next power of ten comes back as
// 10^(count-1) with the exponent raised by one.
// REQUIRES: 0 < mantissa < 2^24, -149 <= binary_exponent <= 104, 1 <= count <= 9.
DecimalDigits round_to_digits(uint32_t mantissa, int32_t binary_exponent, int count);

// Writes the field of `value`, exactly kRealWidth characters (record_format.h), to
// field[0 .. kRealWidth). No terminator is written. Returns kRealWidth.
size_t format_real(float value, char* field);

}  // namespace as136::textio
