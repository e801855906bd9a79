// Layout of the free-form output records.
//
// - A number stands right-justified in a field of fixed width. Each width is one more than the
//   longest rendering of its kind, so every numeric field begins with a blank and numbers placed
//   field against field stay apart.
// - A real in the fixed form fills the first kFixedFormWidth positions of its field and leaves the
//   rest blank; the exponent form fills the whole field.
// - Every record ends with a carriage return and a line feed.
#pragma once

#include <cstddef>

namespace as136::textio {

// Integer: the opening blank, a minus sign and the ten digits of -2147483648.
inline constexpr size_t kIntegerDigits = 10;
inline constexpr size_t kIntegerWidth = 1 + 1 + kIntegerDigits;
static_assert(kIntegerWidth == 12);

// Real, exponent form: the opening blank, a minus sign, one digit, the point, the decimals, the
// letter E, the exponent's sign and its digits.
inline constexpr int kExponentFormDigits = 8;  // significant digits shown in the exponent form
inline constexpr size_t kExponentDigits = 2;   // 1.4E-45 ... 3.4E+38 always need two
inline constexpr size_t kRealWidth = 1 + 1 + 1 + 1 + (kExponentFormDigits - 1) + 1 + 1 + kExponentDigits;
static_assert(kRealWidth == 15);

// Real, fixed form: seven significant digits; the form is chosen by where the point falls after
// rounding to them. The widest renderings, "-0.1234567" and "-1234567.", leave the first of the
// kFixedFormWidth positions blank.
inline constexpr int kFixedFormDigits = 7;
inline constexpr size_t kFixedFormTrailingBlanks = 4;
inline constexpr size_t kFixedFormWidth = kRealWidth - kFixedFormTrailingBlanks;
static_assert(kFixedFormWidth >= 1 + 1 + 1 + 1 + (kFixedFormDigits - 1) + 1);

// The widest field; a line narrower than this could not hold a real.
inline constexpr size_t kWidestField = kRealWidth > kIntegerWidth ? kRealWidth : kIntegerWidth;

inline constexpr char kLineEnd[] = {'\r', '\n'};
inline constexpr size_t kLineEndLength = sizeof(kLineEnd);

}  // namespace as136::textio
