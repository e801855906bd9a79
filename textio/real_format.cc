#include "textio/real_format.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "port/platform.h"
#include "textio/record_format.h"

namespace as136::textio {

namespace {

// Fields of the single-precision format.
constexpr int kFractionBits = 23;
constexpr uint32_t kFractionMask = (uint32_t{1} << kFractionBits) - 1;
constexpr uint32_t kBiasedExponentMask = 0xFF;
constexpr int32_t kExponentBias = 127;
// A normal real is (2^23 + fraction) * 2^(biased - 150); a subnormal fraction * 2^-149.
constexpr int32_t kIntegerMantissaShift = kExponentBias + kFractionBits;

using port::uint128;

// base^0 .. base^largest.
template <unsigned kBase, int kLargest>
constexpr std::array<uint128, kLargest + 1> powers_of() {
  std::array<uint128, kLargest + 1> table{};
  table[0] = 1;
  for (size_t i = 1; i < table.size(); ++i) table[i] = table[i - 1] * kBase;
  return table;
}

// 10^i for 0 <= i <= 38: the divisors of reals of 10^8 and above, and the digit-count bounds.
constexpr int kLargestPowerOfTen = 38;
constexpr auto kPowersOfTen = powers_of<10, kLargestPowerOfTen>();

// 5^i for 0 <= i <= 55, the last power of five below 2^128. A real below 10^8 is scaled up by
// 10^p = 5^p * 2^p with p at most 9 - 1 + 45 (nine digits of the smallest subnormal, 1.4E-45)
// plus one for a decimal exponent guessed one low.
constexpr int kLargestPowerOfFive = 55;
constexpr auto kPowersOfFive = powers_of<5, kLargestPowerOfFive>();

// A product m * 5^p below 2^152, as three 64-bit words, least significant first.
using Wide = std::array<uint64_t, 3>;

Wide multiply(uint32_t factor, uint128 power) {
  const uint128 low = uint128{factor} * static_cast<uint64_t>(power);
  const uint128 high = uint128{factor} * static_cast<uint64_t>(power >> 64);
  const uint128 middle = (low >> 64) + static_cast<uint64_t>(high);
  return {static_cast<uint64_t>(low), static_cast<uint64_t>(middle),
          static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(middle >> 64)};
}

bool bit_set(const Wide& value, int bit) { return ((value[bit / 64] >> (bit % 64)) & 1) != 0; }

// True when any bit below `bit` is set.
bool any_bit_below(const Wide& value, int bit) {
  for (int word = 0; word < bit / 64; ++word) {
    if (value[word] != 0) return true;
  }
  return (value[bit / 64] & ((uint64_t{1} << (bit % 64)) - 1)) != 0;
}

// value >> shift, for a result known to fit in 64 bits.
uint64_t shift_right(const Wide& value, int shift) {
  const int word = shift / 64;
  const int part = shift % 64;
  uint64_t result = value[word] >> part;
  if (part != 0 && word + 1 < 3) result |= value[word + 1] << (64 - part);
  return result;
}

// A real divided by a power of ten: the integer part, and where the dropped fraction stands
// against one half (negative below, zero exactly half, positive above).
struct Truncated {
  uint64_t integer;
  int against_half;
};

// (mantissa * 2^binary_exponent) / 10^scale, truncated. REQUIRES: the integer part is below
// 2^64; -54 <= scale <= 38.
Truncated divide_by_power_of_ten(uint32_t mantissa, int32_t binary_exponent, int32_t scale) {
  if (scale >= 0) {
    // Reals of 10^(count-1) and above, so binary_exponent > -24: m * 2^e < 2^128 and
    // 10^scale * 2^-e stay within 128 bits.
    assert(scale <= kLargestPowerOfTen);
    uint128 numerator = mantissa;
    uint128 denominator = kPowersOfTen[scale];
    if (binary_exponent >= 0) {
      numerator <<= binary_exponent;
    } else {
      denominator <<= -binary_exponent;
    }
    const uint128 remainder = numerator % denominator;
    const uint128 rest = denominator - remainder;
    return {static_cast<uint64_t>(numerator / denominator),
            remainder < rest ? -1 : (remainder > rest ? 1 : 0)};
  }

  // x * 10^p = (m * 5^p) * 2^(e + p): a product and a binary shift, no division.
  const int32_t power = -scale;
  assert(power <= kLargestPowerOfFive);
  const Wide product = multiply(mantissa, kPowersOfFive[power]);
  const int32_t shift = binary_exponent + power;
  if (shift >= 0) {
    // An integer: x * 10^p < 10^10, so the product has one word.
    assert(product[1] == 0 && product[2] == 0 && shift < 64);
    return {product[0] << shift, -1};
  }
  const int dropped = -shift;  // bits of fraction, below 2^152
  assert(dropped < 152);
  const int half_bit = dropped - 1;
  int against_half = -1;
  if (bit_set(product, half_bit)) against_half = any_bit_below(product, half_bit) ? 1 : 0;
  return {shift_right(product, dropped), against_half};
}

// floor(power * log10(2)) for the binary exponents of single precision: 78913 / 2^18 lies just
// below log10(2), too little below for any power in -150 ... 128 to reach an integer in between.
int32_t floor_log10_pow2(int32_t power) { return (power * 78913) >> 18; }

// The decimal digits of `digits`, exactly `count` of them, most significant first.
void put_digits(uint32_t digits, int count, char* out) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
}

// Copies `text` right-justified into the first `width` positions of `field`, blanks before it.
void place_right(const char* text, size_t length, size_t width, char* field) {
  assert(length < width);  // the opening position always stays blank
  std::memset(field, ' ', width - length);
  std::memcpy(field + width - length, text, length);
}

// The fixed form: s = exponent + 1 integer digits (a single 0 when s is 0), the point and
// 7 - s decimals in the first kFixedFormWidth positions, then blanks.
void put_fixed_form(bool negative, DecimalDigits rounded, char* field) {
  const int integer_digits = rounded.exponent + 1;
  assert(integer_digits >= 0 && integer_digits <= kFixedFormDigits);
  char digits[kFixedFormDigits];
  put_digits(rounded.digits, kFixedFormDigits, digits);

  char text[kFixedFormWidth];
  size_t length = 0;
  if (negative) text[length++] = '-';
  if (integer_digits == 0) text[length++] = '0';
  std::memcpy(text + length, digits, integer_digits);
  length += integer_digits;
  text[length++] = '.';
  std::memcpy(text + length, digits + integer_digits, kFixedFormDigits - integer_digits);
  length += kFixedFormDigits - integer_digits;

  place_right(text, length, kFixedFormWidth, field);
  std::memset(field + kFixedFormWidth, ' ', kFixedFormTrailingBlanks);
}

// The exponent form: one digit, the point, the decimals, E, the exponent's sign and two digits.
void put_exponent_form(bool negative, DecimalDigits rounded, char* field) {
  char digits[kExponentFormDigits];
  put_digits(rounded.digits, kExponentFormDigits, digits);

  char text[kRealWidth];
  size_t length = 0;
  if (negative) text[length++] = '-';
  text[length++] = digits[0];
  text[length++] = '.';
  std::memcpy(text + length, digits + 1, kExponentFormDigits - 1);
  length += kExponentFormDigits - 1;
  text[length++] = 'E';
  text[length++] = rounded.exponent < 0 ? '-' : '+';
  const uint32_t magnitude = static_cast<uint32_t>(rounded.exponent < 0 ? -rounded.exponent
                                                                        : rounded.exponent);
  assert(magnitude < 100);
  put_digits(magnitude, kExponentDigits, text + length);
  length += kExponentDigits;

  place_right(text, length, kRealWidth, field);
}

// Text after an opening blank, blanks to the end of the field.
void put_word(const char* word, size_t length, char* field) {
  std::memset(field, ' ', kRealWidth);
  std::memcpy(field + 1, word, length);
}

}  // namespace

DecimalDigits round_to_digits(uint32_t mantissa, int32_t binary_exponent, int count) {
  assert(mantissa != 0 && mantissa < (uint32_t{1} << 24));
  assert(binary_exponent >= -149 && binary_exponent <= 104);
  assert(count >= 1 && count <= 9);

  // Step 1: the exponent of the first digit, from 2^top <= x < 2^(top+1): it is the guess or
  // one more.
  const int32_t top = static_cast<int32_t>(std::bit_width(mantissa)) - 1 + binary_exponent;
  int32_t exponent = floor_log10_pow2(top);

  // Step 2: x / 10^(exponent - count + 1) has `count` digits before the point; one more means
  // the guess was one low.
  Truncated scaled = divide_by_power_of_ten(mantissa, binary_exponent, exponent - count + 1);
  if (scaled.integer >= kPowersOfTen[count]) {
    ++exponent;
    scaled = divide_by_power_of_ten(mantissa, binary_exponent, exponent - count + 1);
  }
  assert(scaled.integer >= kPowersOfTen[count - 1] && scaled.integer < kPowersOfTen[count]);

  // Step 3: round on the exact fraction; a tie goes to the even digit.
  uint64_t digits = scaled.integer;
  if (scaled.against_half > 0 || (scaled.against_half == 0 && (digits & 1) != 0)) ++digits;
  if (digits == kPowersOfTen[count]) {
    digits = static_cast<uint64_t>(kPowersOfTen[count - 1]);
    ++exponent;
  }
  return {static_cast<uint32_t>(digits), exponent};
}

size_t format_real(float value, char* field) {
  // Step 1: decode.
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  const uint32_t biased = (bits >> kFractionBits) & kBiasedExponentMask;
  const uint32_t fraction = bits & kFractionMask;

  // Step 2: the values without digits.
  if (biased == kBiasedExponentMask) {
    if (fraction != 0) {
      put_word("NaN", 3, field);  // no sign, whatever the sign bit
    } else if (negative) {
      put_word("-Infinity", 9, field);
    } else {
      put_word("Infinity", 8, field);
    }
    return kRealWidth;
  }
  if (biased == 0 && fraction == 0) {
    put_exponent_form(false, {0, 0}, field);  // no sign for a negative zero
    return kRealWidth;
  }

  // Step 3: x = mantissa * 2^binary_exponent exactly.
  const uint32_t mantissa = biased == 0 ? fraction : (fraction | (uint32_t{1} << kFractionBits));
  const int32_t binary_exponent =
      (biased == 0 ? 1 : static_cast<int32_t>(biased)) - kIntegerMantissaShift;

  // Step 4: the form follows from the point's place after rounding to seven digits.
  const DecimalDigits seven = round_to_digits(mantissa, binary_exponent, kFixedFormDigits);
  const int32_t integer_digits = seven.exponent + 1;
  if (integer_digits >= 0 && integer_digits <= kFixedFormDigits) {
    put_fixed_form(negative, seven, field);
  } else {
    put_exponent_form(negative, round_to_digits(mantissa, binary_exponent, kExponentFormDigits),
                      field);
  }
  return kRealWidth;
}

}  // namespace as136::textio
