// Decimal text to binary numbers, exactly.
//
// The reader delimits the characters of one number and hands them over; these routines give its
// value or the conversion failure. They never allocate and accept any byte sequence; the first
// three read nothing outside [begin, end).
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
// parse_short_real32 is the reader's fast path for the numbers data files are mostly made of; it
// reads a few bytes past the end of its text (see there).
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

// How many bytes from the end of its text on parse_short_real32 may read: the byte at the end and
// the 15 after it.
inline constexpr size_t kShortRealSlack = 16;
static_assert(std::endian::native == std::endian::little, "the short path reads digits 8 at a time");

namespace short_real {

inline constexpr uint64_t kEachByte = 0x0101010101010101u;

inline uint64_t load8(const char* p) {
  uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;  // the first character in the low byte (the machine is little-endian)
}

// Of `chunk` ^ '0' in every byte: the high bit of each byte that was no decimal digit (its value
// is above 9). Only a byte of 0x8A or more carries into the next one, and no ASCII character
// gives one: every flag up to the first byte above 0x7F is exact, and that byte is flagged.
inline uint64_t nondigits(uint64_t values) {
  return ((values + 0x76 * kEachByte) | values) & 0x80 * kEachByte;
}

// The number of bytes before the first flagged one (8 when none is).
inline unsigned count_before(uint64_t flags) {
  return static_cast<unsigned>(std::countr_zero(flags)) / 8;
}

// The number that the first `count` (0..8) bytes of `values` (digits 0..9, first one lowest) make.
inline uint32_t digits_value(uint64_t values, unsigned count) {
  // Move them to the top so that zeros lead (in two shifts: a count of 0 shifts all out).
  const unsigned half_shift = 4 * (8 - count);
  uint64_t v = (values << half_shift) << half_shift;
  v = v * 10 + (v >> 8);  // pairs
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
  return static_cast<uint32_t>(v);
}

}  // namespace short_real

// Reads a short real at p: [-]digits[.digits][(E|e)[+|-]digits] with at most 7 digits before the
// point, at most 14 digits in all and at least one, and 1 to 4 exponent digits, whose value is
// x = w * 10^q with -22 <= q <= 22. Returns the position after the number, or nullptr when the
// text at p is not such a number: the caller then takes the full conversion. The caller still
// checks that the number ends where it returns.
//
// Exactness: w is below 10^14 < 2^47, a double exactly. P, the double nearest 10^q, is exact for
// q >= 0 and within a relative 2^-53 of it otherwise; the product d = w * P, rounded, adds at most
// another relative 2^-53. So |d - x| <= (2^-52 + 2^-106) x. Every midpoint M between two
// neighbouring floats is a double with its 29 low fraction bits (the ones a float drops) 10..0,
// and lies in a binade [2^e, 2^(e+1)) at least 2^(e-24) from both its ends; the doubles there
// are 2^(e-52) apart. If x and d were on different sides of M (or d were M), then
// |d - M| <= |d - x| < 2^(e+1) (2^-52 + 2^-106), just over two steps 2^(e-52): d would be M
// or one of the 2 doubles on either side, all in M's binade, whose low 29 bits are within 2 of
// 10..0. The path declines when they are within 3; otherwise x and d lie on the same side of
// every midpoint, and since rounding to float is monotonic, d rounds to the float nearest x
// (ties cannot occur). (x lies between 1e-22 and 1e36 or is zero: always in the normal float
// range.) It needs the default rounding mode, which the run keeps.
//
// REQUIRES: the byte at `end` is no digit, point, sign or E/e (a line end or a zero byte does), and
// it and the kShortRealSlack - 1 bytes after it can be read.
inline const char* parse_short_real32(const char* p, const char* const end, float& value) {
  using short_real::count_before;
  using short_real::digits_value;
  using short_real::kEachByte;
  using short_real::load8;
  using short_real::nondigits;
  static constexpr uint32_t kScale[] = {1,      10,      100,      1000,     10000,
                                        100000, 1000000, 10000000, 100000000};
  // 10^q for q = -22 .. 22: exact from 10^0 up, the nearest double below.
  static constexpr double kPowersOfTen[] = {
      1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11,
      1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,
      1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
      1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};
  // Each run of digits is found and valued 8 bytes at a time; the byte at `end` stops every run,
  // so nothing at or past it is taken.
  const bool negative = *p == '-';
  p += negative;
  const uint64_t values = load8(p) ^ '0' * kEachByte;
  const uint64_t flags = nondigits(values);
  const unsigned integer_digits = count_before(flags);
  if (integer_digits == 8) return nullptr;
  uint64_t w;
  int fraction_digits = 0;
  if (p[integer_digits] == '.') {
    // Squeeze the point out of the chunk: the digits after it move down one byte, and the byte
    // that comes in at the top counts as no digit.
    const uint64_t low = (uint64_t{1} << (8 * integer_digits)) - 1;
    const uint64_t joined = (values & low) | ((values >> 8) & ~low);
    unsigned digits = count_before((flags & low) | ((flags >> 8) & ~low) | (uint64_t{0x80} << 56));
    // When the whole chunk was digits they may go on in the next 8 bytes. Those are valued
    // every time, and counted only then: a branch on it would be mispredicted often.
    const uint64_t more_values = load8(p + 8) ^ '0' * kEachByte;
    // (A mask, not a condition: the compiler would make a branch of it.)
    const unsigned more =
        count_before(nondigits(more_values)) & (0u - static_cast<unsigned>(digits == 7));
    if (more == 8) return nullptr;
    w = digits_value(joined, digits) * uint64_t{kScale[more]} + digits_value(more_values, more);
    digits += more;
    if (digits == 0) return nullptr;
    fraction_digits = static_cast<int>(digits - integer_digits);
    p += digits + 1;
  } else {
    if (integer_digits == 0) return nullptr;
    w = digits_value(values, integer_digits);
    p += integer_digits;
  }
  int exponent = 0;
  if ((*p | 0x20) == 'e') {
    ++p;
    const bool exponent_negative = *p == '-';
    p += *p == '-' || *p == '+';
    const uint64_t exponent_values = load8(p) ^ '0' * kEachByte;
    const unsigned exponent_digits = count_before(nondigits(exponent_values));
    if (exponent_digits - 1 > 3) return nullptr;  // none, or more than 4
    const int x = static_cast<int>(digits_value(exponent_values, exponent_digits));
    p += exponent_digits;
    exponent = exponent_negative ? -x : x;
  }
  if (p > end) return nullptr;  // not reached when the byte at `end` is as required
  const int q = exponent - fraction_digits;
  if (q < -22 || q > 22) return nullptr;
  const double m = static_cast<double>(static_cast<int64_t>(w));
  // One multiplication, by 10^q or the double nearest it.
  const uint64_t d = std::bit_cast<uint64_t>(m * kPowersOfTen[q + 22]);
  // Near a midpoint between floats: of the 52 fraction bits of d, the 29 that a float drops are
  // within 3 units of 10..0.
  if (((d & 0x1FFFFFFFu) - (0x10000000u - 3)) <= 6) return nullptr;
  const uint32_t magnitude = std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(d)));
  value = std::bit_cast<float>(magnitude | static_cast<uint32_t>(negative) << 31);
  return p;
}

// Bit patterns of the not-a-number values the words give.
inline constexpr uint32_t kNanBits = 0xFFC00000u;      // NAN, -NAN
inline constexpr uint32_t kPlusNanBits = 0x7FC00000u;  // +NAN

}  // namespace as136
