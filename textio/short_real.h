// The reader's fast path for short reals. Internal to textio: no public header includes it.
//
// parse_short_real32 takes the numbers data files are mostly made of, exactly, or declines and
// leaves them to parse_real32 (real_parse.h). It reads a few bytes before and past its text
// (see there). The classification and valuing of 16 bytes at a time use SSE2 where the machine
// has it (port/platform.h), and a byte at a time elsewhere, with the same results.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "port/platform.h"

namespace as136::textio {

// How many bytes before a number parse_short_real32 may read; a record keeps as many readable
// bytes after its end.
inline constexpr size_t kShortRealSlack = 32;

// Each way of building the short path has symbols of its own, so that a test can build one beside
// a library built the other way.
#if AS136_HAVE_SSE2_64
inline namespace short_real_sse2 {
#else
inline namespace short_real_bytes {
#endif

namespace short_real {

// Of the 16 bytes at p, bit i describes p[i]: it is a blank (space or TAB), a digit or a point
// (`run`), a point, a minus sign.
struct Classes16 {
  uint32_t blanks;
  uint32_t run;
  uint32_t points;
  uint32_t minus;
};

// 16 zero bytes, then 16 bytes of `top`: the 16 bytes from the table + n have their top n set.
struct TopBytes {
  explicit constexpr TopBytes(uint8_t top) {
    for (int i = 16; i < 32; ++i) bytes[i] = top;
  }
  alignas(32) uint8_t bytes[32] = {};
};
inline constexpr TopBytes kTopOnes(0xFF);
inline constexpr TopBytes kTopDigitBits(0x0F);  // what a digit keeps of its character

#if AS136_HAVE_SSE2_64

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline Classes16 classify16(const char* p) {
  const __m128i v = load16(p);
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
  const __m128i point = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
  const __m128i blank =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  return {static_cast<uint32_t>(_mm_movemask_epi8(blank)),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, point))),
          static_cast<uint32_t>(_mm_movemask_epi8(point)),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))))};
}

// The number made by the last `digits` (0..15) decimal digits before `end`. The last `fraction`
// characters before `end` are digits; when fraction < digits, the character before them is a point
// that is passed over. Reads the 17 bytes before `end`.
//
// The 16 bytes before `end` and the 16 before the point's place come from two loads and are
// joined, so that the digits stand right-aligned without the point; the bytes before them are
// cleared, and the 16 digits are then valued in pairs, fours and eights.
inline uint64_t mantissa_value(const char* end, unsigned digits, unsigned fraction) {
  const __m128i after_point = load16(end - 16);
  const __m128i before_point = load16(end - 17);
  const __m128i take_after = load16(kTopOnes.bytes + fraction);
  const __m128i joined = _mm_or_si128(_mm_and_si128(take_after, after_point),
                                      _mm_andnot_si128(take_after, before_point));
  const __m128i t = _mm_and_si128(joined, load16(kTopDigitBits.bytes + digits));
  // Each 16-bit lane holds two digits, the leading one (a) in its low byte: (a + 256 b) * 2561
  // is a + 256 (10 a + b) modulo 2^16.
  const __m128i pairs = _mm_srli_epi16(_mm_mullo_epi16(t, _mm_set1_epi16(0x0A01)), 8);
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100, 1
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));  // 10000, 1
  const uint64_t halves = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  return (halves & 0xFFFFFFFFu) * 100000000u + (halves >> 32);
}

#else  // the same, a byte at a time

inline Classes16 classify16(const char* p) {
  Classes16 c{0, 0, 0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    const bool digit = p[i] >= '0' && p[i] <= '9';
    const bool point = p[i] == '.';
    c.blanks |= static_cast<uint32_t>(p[i] == ' ' || p[i] == '\t') << i;
    c.run |= static_cast<uint32_t>(digit || point) << i;
    c.points |= static_cast<uint32_t>(point) << i;
    c.minus |= static_cast<uint32_t>(p[i] == '-') << i;
  }
  return c;
}

inline uint64_t mantissa_value(const char* end, unsigned digits, unsigned fraction) {
  uint64_t w = 0;
  const char* p = end - digits - (fraction < digits);
  for (; p < end; ++p) {
    if (*p != '.') w = w * 10 + static_cast<uint64_t>(*p - '0');
  }
  return w;
}

#endif

}  // namespace short_real

// Passes over spaces and TABs at p and reads the short real after them:
// [-]digits[.digits][(E|e)[+|-]digits] whose mantissa (digits and point) has at least one digit,
// and which ends with its mantissa within 15 bytes of p, and whose exponent has 1 to 3 digits,
// with a value x = w * 10^q, -22 <= q <= 22. Returns the position after the number, or nullptr
// when there is no such number: the caller then takes the full rules. The caller still checks
// that the number ends where it returns.
//
// The blanks, sign and mantissa all come from one classification of the 16 bytes at p, so that
// little time passes between a reader's arrival at p and its knowing where the number ends.
//
// Exactness: w is below 10^15 < 2^50, a double exactly. P, the double nearest 10^q, is exact for
// q >= 0 and within a relative 2^-53 of it otherwise; the product d = w * P, rounded, adds at most
// another relative 2^-53. So |d - x| <= (2^-52 + 2^-106) x. Every midpoint M between two
// neighbouring floats is a double with its 29 low fraction bits (the ones a float drops) 10..0,
// and lies in a binade [2^e, 2^(e+1)) at least 2^(e-24) from both its ends; the doubles there
// are 2^(e-52) apart. If x and d were on different sides of M (or d were M), then
// |d - M| <= |d - x| < 2^(e+1) (2^-52 + 2^-106), just over two steps 2^(e-52): d would be M
// or one of the 2 doubles on either side, all in M's binade, whose low 29 bits are within 2 of
// 10..0. The path declines when they are within 3; otherwise x and d lie on the same side of
// every midpoint, and since rounding to float is monotonic, d rounds to the float nearest x
// (ties cannot occur). (x lies between 1e-22 and 1e37 or is zero: always in the normal float
// range.) It needs the default rounding mode, which the run keeps.
//
// REQUIRES: p <= end; the byte at `end` is no blank, digit, point, sign or E/e (a line end or a
// zero byte is none); it, the 15 bytes after it and the kShortRealSlack bytes before p can be read.
inline const char* parse_short_real32(const char* p, const char* const end, float& value) {
  // 10^q for q = -22 .. 22: exact from 10^0 up, the nearest double below.
  static constexpr double kPowersOfTen[] = {
      1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11,
      1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,
      1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
      1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};
  const short_real::Classes16 classes = short_real::classify16(p);
  const unsigned lead = static_cast<unsigned>(std::countr_one(classes.blanks));  // 0 .. 16
  const unsigned negative = (classes.minus >> lead) & 1;
  const unsigned start = lead + negative;
  // The mantissa: the run of digits and points at `start`, which the byte at `end` stops.
  const unsigned length = static_cast<unsigned>(std::countr_one(classes.run >> start));
  const unsigned mantissa_end = start + length;
  if (mantissa_end >= 16) return nullptr;  // its end is not in sight
  const uint32_t points = (classes.points >> start) & ((uint32_t{1} << length) - 1);
  if ((points & (points - 1)) != 0) return nullptr;  // two points
  const unsigned digits = length - (points != 0);
  if (digits == 0) return nullptr;
  // Characters after the point; all the digits when there is none.
  const unsigned fraction =
      points != 0 ? length - 1 - static_cast<unsigned>(std::countr_zero(points)) : digits;
  p += mantissa_end;
  const uint64_t w = short_real::mantissa_value(p, digits, fraction);
  int exponent = 0;
  if ((*p | 0x20) == 'e') {
    ++p;
    const bool exponent_negative = *p == '-';
    p += *p == '-' || *p == '+';
    // One to three digits; the usual two are valued without a mispredicted branch.
    const unsigned d0 = static_cast<unsigned>(p[0] - '0');
    const unsigned d1 = static_cast<unsigned>(p[1] - '0');
    if (d0 > 9) return nullptr;
    unsigned x = d0;
    if (d1 <= 9) {
      x = x * 10 + d1;
      const unsigned d2 = static_cast<unsigned>(p[2] - '0');
      if (d2 <= 9) {
        if (static_cast<unsigned>(p[3] - '0') <= 9) return nullptr;  // more than 3
        x = x * 10 + d2;
        ++p;
      }
      ++p;
    }
    ++p;
    exponent = exponent_negative ? -static_cast<int>(x) : static_cast<int>(x);
  }
  if (p > end) return nullptr;  // not reached when the byte at `end` is as required
  const int q = exponent - static_cast<int>(points != 0 ? fraction : 0);
  if (q < -22 || q > 22) return nullptr;
  // One multiplication, by 10^q or the double nearest it.
  const uint64_t d =
      std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(w)) * kPowersOfTen[q + 22]);
  // Near a midpoint between floats: of the 52 fraction bits of d, the 29 that a float drops are
  // within 3 units of 10..0.
  if (((d & 0x1FFFFFFFu) - (0x10000000u - 3)) <= 6) return nullptr;
  const uint32_t magnitude = std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(d)));
  value = std::bit_cast<float>(magnitude | static_cast<uint32_t>(negative) << 31);
  return p;
}

}  // inline namespace

}  // namespace as136::textio
