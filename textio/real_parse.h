// Decimal text to binary numbers, exactly.
//
// The reader delimits the characters of one number and hands them over; these routines give its
// value or the conversion failure. They read nothing outside [begin, end), never allocate and
// accept any byte sequence.
//
//   parse_int32   an optional sign, then decimal digits; the value must lie in
//                 -2147483648 .. 2147483647.
//   parse_real32  an optional sign; a mantissa of decimal digits with at most one point and at
//                 least one digit; an optional exponent: a letter E, D or Q in either case followed
//                 by an optional sign and digits (a letter with no digits adds nothing), or a sign
//                 and digits with no letter (1.5-3 is 0.0015). The value is the decimal number
//                 rounded to the nearest float, ties to even: values that round above the largest
//                 float fail, values below the normal range become subnormals or a zero of the
//                 written sign. A mantissa with no nonzero digit gives a zero of the written sign.
//                 The words INF, INFINITY (an infinity of the written sign) and NAN (bit pattern
//                 FFC00000, or 7FC00000 when written with a plus sign) in any letter case.
//   parse_real64  the same number syntax (no words) to the nearest double; overflow fails.
//
// Each returns 0 or kConversionError and leaves `value` unchanged on failure.
//
// parse_short_real32 is the reader's fast path for the numbers data files are mostly made of.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace as136 {

int parse_int32(const char* begin, const char* end, int32_t& value);
int parse_real32(const char* begin, const char* end, float& value);
int parse_real64(const char* begin, const char* end, double& value);

// Bytes from the end of its text on that parse_short_real32 may read.
inline constexpr size_t kShortRealSlack = 8;

namespace short_real {

inline uint64_t load8(const char* p) {
  uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;  // the first character in the low byte (the machine is little-endian)
}

// The number of leading bytes of `chunk` (first character lowest) that are decimal digits.
inline unsigned leading_digits(uint64_t chunk) {
  // A byte is a digit when its high nibble is 3 and adding 6 leaves it so. A carry out of a byte
  // (from 0xFA..0xFF, no digit) can spoil only the bytes after it, never the count.
  const uint64_t high = (chunk & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u;
  const uint64_t low = ((chunk + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u;
  const uint64_t bad = high | low;  // nonzero in each byte that is no digit
  const uint64_t flags = (((bad & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | bad) & 0x8080808080808080u;
  return flags == 0 ? 8u : static_cast<unsigned>(std::countr_zero(flags)) / 8u;
}

// The value of the first `count` (0..8) characters of `chunk`, all digits.
inline uint32_t digits_value(uint64_t chunk, unsigned count) {
  // Digits to 0..9, the first `count` moved to the top so that zeros lead (in two shifts, so that
  // a count of 0 shifts everything out without a shift by 64).
  const unsigned half_shift = 4 * (8 - count);
  uint64_t v = ((chunk - 0x3030303030303030u) << half_shift) << half_shift;
  v = v * 10 + (v >> 8);  // pairs
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
  return static_cast<uint32_t>(v);
}

}  // namespace short_real

// Reads a short real at p: [-]digits[.digits][(E|e)[+|-]digits] with at most 7 digits before
// the point, at most 15 after it, at least one in all and 1 to 4 exponent digits, whose value is
// x = w * 10^q with an integer w <= 2^53 and -22 <= q <= 22. Returns the position after the
// number, or nullptr when the text at p is not such a number: the caller then takes the full
// conversion. The caller still checks that the number ends where it returns.
//
// Exactness: w and 10^|q| are doubles exactly, so one multiplication or division gives d, the
// double nearest x. Every midpoint between two neighbouring floats is a double too, and rounding
// is monotonic, so x and d lie on the same side of each such midpoint, unless d is one. So unless
// d is a midpoint, d rounds to the same float as x: the nearest, ties to even. When d is a
// midpoint the text is handed back to the full conversion. (x lies between 1e-22 and 1e38 or is
// zero: always in the normal float range.) It needs the default rounding mode, which the run keeps.
//
// REQUIRES: the byte at `end` is no digit, point, sign or E/e (a line end or a zero byte does), and
// it and the kShortRealSlack - 1 bytes after it can be read.
inline const char* parse_short_real32(const char* p, const char* const end, float& value) {
  using short_real::digits_value;
  using short_real::leading_digits;
  using short_real::load8;
  static constexpr uint32_t kScale[] = {1,      10,      100,      1000,     10000,
                                        100000, 1000000, 10000000, 100000000};
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Loads of 8 bytes find each run of digits and its value without a loop; the byte at `end` stops
  // every run, so nothing at or past it is taken.
  const bool negative = *p == '-';
  p += negative;
  const uint64_t integer_chunk = load8(p);
  const unsigned integer_digits = leading_digits(integer_chunk);
  if (integer_digits == 8) return nullptr;
  uint64_t w = digits_value(integer_chunk, integer_digits);
  p += integer_digits;
  unsigned fraction_digits = 0;
  if (*p == '.') {
    ++p;
    const uint64_t chunk = load8(p);
    fraction_digits = leading_digits(chunk);
    w = w * kScale[fraction_digits] + digits_value(chunk, fraction_digits);
    p += fraction_digits;
    if (fraction_digits == 8) [[unlikely]] {  // 0.00123456 and the like
      const uint64_t more_chunk = load8(p);
      const unsigned more = leading_digits(more_chunk);
      if (more == 8) return nullptr;
      w = w * kScale[more] + digits_value(more_chunk, more);
      p += more;
      fraction_digits += more;
    }
  }
  // At most 7 + 15 digits: w has wrapped only when there are more than 19.
  if (integer_digits + fraction_digits - 1 > 18) return nullptr;
  int exponent = 0;
  if ((*p | 0x20) == 'e') {
    ++p;
    const bool exponent_negative = *p == '-';
    p += *p == '-' || *p == '+';
    const uint64_t chunk = load8(p);
    const unsigned exponent_digits = leading_digits(chunk);
    if (exponent_digits - 1 > 3) return nullptr;  // none, or more than 4
    const int x = static_cast<int>(digits_value(chunk, exponent_digits));
    p += exponent_digits;
    exponent = exponent_negative ? -x : x;
  }
  if (p > end) return nullptr;  // not reached when the byte at `end` is as required
  const int q = exponent - static_cast<int>(fraction_digits);
  if (w > (uint64_t{1} << 53) || q < -22 || q > 22) return nullptr;
  const double m = static_cast<double>(static_cast<int64_t>(w));
  // One operation on exact operands.
  const uint64_t d = std::bit_cast<uint64_t>(q < 0 ? m / kPowersOfTen[-q] : m * kPowersOfTen[q]);
  // A midpoint between floats: of the 52 fraction bits of d, the 29 that a float drops are 10..0.
  if ((d & 0x1FFFFFFFu) == 0x10000000u) return nullptr;
  const uint32_t magnitude = std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(d)));
  value = std::bit_cast<float>(magnitude | static_cast<uint32_t>(negative) << 31);
  return p;
}

// Bit patterns of the not-a-number values the words give.
inline constexpr uint32_t kNanBits = 0xFFC00000u;      // NAN, -NAN
inline constexpr uint32_t kPlusNanBits = 0x7FC00000u;  // +NAN

}  // namespace as136
