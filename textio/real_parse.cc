#include "textio/real_parse.h"

#include <bit>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "textio/characters.h"
#include "textio/messages.h"
#include "textio/number_syntax.h"

namespace as136::textio {

namespace {

// The decimal digits of a mantissa are handed to from_chars in the form .ddd...dEx with the
// significant digits only. Beyond kMaxDigits digits only whether any nonzero digit follows can
// change the rounding: a halfway point between two doubles has at most 767 significant digits,
// so a number cut to 800 digits with one '1' appended for any nonzero rest lies on the same side
// of every halfway point and every representable value as the full number.
constexpr size_t kMaxDigits = 800;
constexpr size_t kNormalBufferSize = 1 + kMaxDigits + 1 + 1 + 1 + 20;  // . digits sticky e sign exp

enum class Normal { kZero, kOverflow, kUnderflow, kText };

// Writes the significant digits of `d` into `buf` as ".ddd...e<E>" (value 0.ddd * 10^E) and sets
// `length`. Decides at once for mantissas without a nonzero digit and for exponents so far out
// that the value overflows (E > max_exponent) or underflows (E < min_exponent) whatever its digits.
Normal normalise(const DecimalText& d, int64_t min_exponent, int64_t max_exponent, char* buf,
                 size_t& length, int64_t& e10) {
  // Position of the decimal point, counted in digits from the start of the mantissa.
  int64_t integer_digits = 0;
  const char* first_nonzero = nullptr;
  int64_t leading_zeros = 0;  // digits before the first nonzero one
  bool after_point = false;
  for (const char* p = d.mantissa_begin; p < d.mantissa_end; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (*p != '0') {
      first_nonzero = p;
      break;
    }
    ++leading_zeros;
    if (!after_point) ++integer_digits;
  }
  if (first_nonzero == nullptr) return Normal::kZero;
  if (!after_point) {
    for (const char* p = first_nonzero; p < d.mantissa_end && *p != '.'; ++p) ++integer_digits;
  }
  // value = 0.<digits from first_nonzero> * 10^E
  e10 = integer_digits - leading_zeros + d.exponent;
  if (e10 > max_exponent) return Normal::kOverflow;
  if (e10 < min_exponent) return Normal::kUnderflow;

  size_t n = 0;
  buf[n++] = '.';
  size_t kept = 0;
  bool nonzero_rest = false;
  for (const char* p = first_nonzero; p < d.mantissa_end; ++p) {
    if (*p == '.') continue;
    if (kept < kMaxDigits) {
      buf[n++] = *p;
      ++kept;
    } else if (*p != '0') {
      nonzero_rest = true;
      break;
    }
  }
  if (nonzero_rest) buf[n++] = '1';
  buf[n++] = 'e';
  int64_t x = e10;
  if (x < 0) {
    buf[n++] = '-';
    x = -x;
  }
  char digits[20];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x != 0);
  while (k > 0) buf[n++] = digits[--k];
  length = n;
  return Normal::kText;
}

// The decimal exponent bounds, in the form 0.ddd * 10^E, beyond which a type's conversion is
// decided without looking at the digits (with a margin: from_chars decides the values between).
template <typename T>
struct DecimalRange;
template <>
struct DecimalRange<float> {
  static constexpr int64_t kMin = -60;  // 0.999.. * 10^-61 < 2^-150, half the least subnormal
  static constexpr int64_t kMax = 60;   // 0.1 * 10^61 > 2^128
};
template <>
struct DecimalRange<double> {
  static constexpr int64_t kMin = -345;  // < 2^-1075
  static constexpr int64_t kMax = 330;   // > 2^1024
};

template <typename T>
Message convert_decimal(const DecimalText& d, T& value) {
  char buf[kNormalBufferSize];
  size_t length = 0;
  int64_t e10 = 0;
  T magnitude;
  switch (normalise(d, DecimalRange<T>::kMin, DecimalRange<T>::kMax, buf, length, e10)) {
    case Normal::kZero:
    case Normal::kUnderflow:
      magnitude = 0;
      break;
    case Normal::kOverflow:
      return kConversionError;
    case Normal::kText: {
      const auto result = std::from_chars(buf, buf + length, magnitude);
      if (result.ec == std::errc::result_out_of_range) {
        // Out of range on either side; the decimal exponent tells which: a value of at least
        // 0.1 cannot underflow and one below 1 cannot overflow.
        if (e10 > 0) return kConversionError;
        magnitude = 0;
      } else if (result.ec != std::errc() || result.ptr != buf + length) {
        return kConversionError;  // not reached: the text is well formed
      }
      break;
    }
  }
  value = d.negative ? -magnitude : magnitude;
  return kNoFailure;
}

}  // namespace

Message parse_int32(const char* p, const char* const e, int32_t& value) {
  bool negative = false;
  if (p < e && is_sign(*p)) {
    negative = *p == '-';
    ++p;
  }
  if (p == e) return kConversionError;
  // Magnitudes are added up to just past the largest one allowed, so nothing overflows.
  constexpr uint64_t kLimit = uint64_t{1} << 31;  // magnitude of INT32_MIN
  uint64_t magnitude = 0;
  for (; p < e; ++p) {
    if (!is_digit(*p)) return kConversionError;
    if (magnitude <= kLimit) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return kConversionError;
  value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                   : static_cast<int32_t>(magnitude);
  return kNoFailure;
}

Message parse_real32(const char* begin, const char* end, float& value) {
  const char* p = begin;
  if (p < end && is_sign(*p)) ++p;
  if (p < end && is_letter(*p)) {
    switch (match_word(p, end)) {
      case Word::kInfinity:
        value = *begin == '-' ? -std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::infinity();
        return kNoFailure;
      case Word::kNan:
        value = std::bit_cast<float>(*begin == '+' ? kPlusNanBits : kNanBits);
        return kNoFailure;
      case Word::kNone:
        return kConversionError;
    }
  }
  DecimalText d;
  if (!split_real(begin, end, d)) return kConversionError;
  return convert_decimal(d, value);
}

Message parse_real64(const char* begin, const char* end, double& value) {
  DecimalText d;
  if (!split_real(begin, end, d)) return kConversionError;
  return convert_decimal(d, value);
}

}  // namespace as136::textio
