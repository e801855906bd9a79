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
// Each returns kNoFailure or kConversionError and leaves `value` unchanged on failure.
//
// The reader's fast path for the numbers data files are mostly made of is parse_short_real32
// (short_real.h, internal to textio).
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/messages.h"

namespace as136::textio {

Message parse_int32(const char* begin, const char* end, int32_t& value);
Message parse_real32(const char* begin, const char* end, float& value);
Message parse_real64(const char* begin, const char* end, double& value);

// Bit patterns of the not-a-number values the words give.
inline constexpr uint32_t kNanBits = 0xFFC00000u;      // NAN, -NAN
inline constexpr uint32_t kPlusNanBits = 0x7FC00000u;  // +NAN

}  // namespace as136::textio
