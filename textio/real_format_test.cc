/*
 * Checks decimal digit rounding and the 15-character rendering of floats, first against tables of
 * worked results and then against a second rendering built from snprintf. Inputs are given mostly
 * as bit patterns, which pick out signed zeros, subnormals and NaN payloads exactly. Rendered
 * fields pass through one helper, so its checks on length and overrun apply to each comparison.
 * The cross-check tests keep a tally in a local object, whose destructor delivers the final
 * verdict when the test body ends.
 */
#include "textio/real_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "textio/record_format.h"

namespace as136::textio {
namespace {

// The spare last byte must still hold '#' afterwards, which catches a terminator or an overrun.
// Filling the rest with '#' makes a position left unwritten show up in the caller's comparison,
// since no expected field contains that character.
std::string field_of(float value) {
  char field[kRealWidth + 1];
  std::memset(field, '#', sizeof field);
  EXPECT_EQ(format_real(value, field), kRealWidth);
  EXPECT_EQ(field[kRealWidth], '#') << "wrote past the field";
  return std::string(field, kRealWidth);
}

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

std::string blanks(size_t count) { return std::string(count, ' '); }

// ---------------------------------------------------------------------------------------------
// Exact decimal rounding.

struct DigitsCase {
  uint32_t mantissa;
  int32_t binary_exponent;
  int count;
  uint32_t digits;
  // Power of ten of the first digit, not the last: 46.875 to two digits is digits 47 with exponent
  // 1.
  int32_t exponent;
  const char* what;
};

TEST(RoundToDigits, RoundsTheExactBinaryValue) {
  // 95 to one digit lies halfway between 90 and 100. The 9 is odd, so the tie goes up to 10, which
  // has a digit too many and comes back as 1 with exponent 2.
  const DigitsCase cases[] = {
      {1, 0, 1, 1, 0, "one"},
      {15, 0, 1, 2, 1, "15, a tie, goes to the even 2"},
      {25, 0, 1, 2, 1, "25, a tie, goes to the even 2"},
      {7, -1, 1, 4, 0, "3.5, a tie, goes up to the even 4"},
      {9, -1, 1, 4, 0, "4.5, a tie, goes down to the even 4"},
      {95, 0, 1, 1, 2, "95 rounds up to the next power of ten"},
      {375, -3, 2, 47, 1, "46.875"},
      {16777215, 0, 9, 167772150, 7, "more digits asked for than the value has"},
      {1, -149, 9, 140129846, -45, "smallest subnormal, nine digits"},
      {1, -149, 1, 1, -45, "smallest subnormal, one digit"},
      {16777215, 104, 9, 340282347, 38, "largest finite value, nine digits"},
      {16777215, 104, 1, 3, 38, "largest finite value, one digit"},
  };
  for (const DigitsCase& c : cases) {
    SCOPED_TRACE(c.what);
    const DecimalDigits rounded = round_to_digits(c.mantissa, c.binary_exponent, c.count);
    EXPECT_EQ(rounded.digits, c.digits);
    EXPECT_EQ(rounded.exponent, c.exponent);
  }
}

// ---------------------------------------------------------------------------------------------
// Fields worked out by hand from the rendering rules.

struct FieldCase {
  uint32_t bits;
  const char* field;
  const char* what;
};

TEST(FormatReal, FieldsWorkedByHand) {
  // The fixed form leaves blank the last four columns, where the other form puts E+dd. 123.456 has
  // s = 3, so its seven digits split into 123 and 4560, and three blanks bring the number to
  // column 11.
  const FieldCase cases[] = {
      // Values without digits.
      {0x00000000, "  0.0000000E+00", "zero"},
      {0x80000000, "  0.0000000E+00", "negative zero shows no sign"},
      {0x7F800000, " Infinity      ", "positive infinity"},
      {0xFF800000, " -Infinity     ", "negative infinity"},
      {0x7FC00000, " NaN           ", "quiet NaN"},
      {0xFFC00000, " NaN           ", "quiet NaN with the sign bit, as 0/0 gives"},
      {0x7F800001, " NaN           ", "signalling NaN"},
      {0xFFFFFFFF, " NaN           ", "NaN with every payload bit and the sign"},
      // Fixed form: 7 - s decimals after s integer digits.
      {0x3F800000, "   1.000000    ", "1, s = 1"},
      {0xBF800000, "  -1.000000    ", "-1, one blank fewer"},
      {0x3F000000, "  0.5000000    ", "0.5, s = 0"},
      {0x42C80000, "   100.0000    ", "100, s = 3"},
      {0x42F6E979, "   123.4560    ", "123.456 is 123.456001..."},
      {0x3DCCCCCD, "  0.1000000    ", "0.1 is slightly above one tenth"},
      {0xBDCCCCCD, " -0.1000000    ", "-0.1, the widest fixed rendering"},
      {0x4B18967F, "   9999999.    ", "9 999 999, s = 7: no decimals"},
      {0xCB18967F, "  -9999999.    ", "-9 999 999"},
      // Ties on the exact binary value go to the even digit.
      {0x4996B43C, "   1234568.    ", "1234567.5 rounds up to even"},
      {0x4996B434, "   1234566.    ", "1234566.5 rounds down to even"},
      {0x3DD80000, "  0.1054688    ", "27/256 = 0.10546875 rounds up to even"},
      {0x3DE80000, "  0.1132812    ", "29/256 = 0.11328125 rounds down to even"},
      {0x3C300000, "  1.0742188E-02", "11/1024 = 0.0107421875 rounds up to even"},
      {0x3C500000, "  1.2695312E-02", "13/1024 = 0.0126953125 rounds down to even"},
      // The edges of the fixed form.
      {0x3DCCCCCC, "  9.9999994E-02", "the real below 0.1"},
      {0x4B189680, "  1.0000000E+07", "10 000 000"},
      {0xCB189680, " -1.0000000E+07", "-10 000 000, the widest exponent rendering"},
      {0x3C23D70A, "  9.9999998E-03",
       "0.0099999998 rounds up to 0.01 in seven digits but not in eight"},
      // Rounding up to the next power of ten in the exponent form.
      {0x358637BD, "  1.0000000E-06", "0.00000099999999747 becomes 1E-06"},
      {0x5368D4A5, "  1.0000000E+12", "999 999 995 904 becomes 1E+12"},
      // The ends of the range.
      {0x7F7FFFFF, "  3.4028235E+38", "largest finite value"},
      {0xFF7FFFFF, " -3.4028235E+38", "most negative finite value"},
      {0x00800000, "  1.1754944E-38", "smallest normal"},
      {0x007FFFFF, "  1.1754942E-38", "largest subnormal"},
      {0x00000001, "  1.4012985E-45", "smallest subnormal"},
      {0x80000001, " -1.4012985E-45", "smallest negative subnormal"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(field_of(from_bits(c.bits)), c.field);
  }
}

// ---------------------------------------------------------------------------------------------
// Cross-check against an independent rendering built on the C library's %E conversion, which
// rounds the exact binary value to nearest with ties to even. It decides the form from the rule
// on its own: s is one more than the exponent of the seven-digit rendering.

std::string oracle_field(float value) {
  // NaN is tested before any look at the sign, so both signs give the same field.
  if (std::isnan(value)) return " NaN" + blanks(11);
  if (std::isinf(value)) return value < 0 ? " -Infinity" + blanks(5) : " Infinity" + blanks(6);
  // Negative zero also compares equal to 0 and so loses its sign. Without this line, zero would
  // print with exponent 0, get s = 1 and take the fixed form.
  if (value == 0) return "  0.0000000E+00";
  const std::string sign = std::signbit(value) ? "-" : "";
  // Widening to double is exact, so snprintf rounds the float's own value. Dropping the sign keeps
  // the first digit at index 0 of the text.
  const double magnitude = std::fabs(static_cast<double>(value));

  char seven[32];
  std::snprintf(seven, sizeof seven, "%.6E", magnitude);  // d.ddddddE+xx
  // For 123.456 the text is 1.234560E+02; atoi reads +02 as 2, giving s = 3.
  const int s = std::atoi(std::strchr(seven, 'E') + 1) + 1;
  if (s >= 0 && s <= 7) {
    // Skips the point at index 1, leaving the seven digits alone.
    const std::string digits = std::string(1, seven[0]) + std::string(seven + 2, 6);
    const std::string number =
        sign + (s == 0 ? "0." + digits : digits.substr(0, s) + "." + digits.substr(s));
    // The longest number here, such as -0.1000000, has 10 characters, so the unsigned subtraction
    // cannot wrap.
    return blanks(11 - number.size()) + number + blanks(4);
  }
  char eight[32];
  // Rounds the value afresh instead of reusing the seven digits: 0.0099999998 is 1.000000E-02
  // there but 9.9999998E-03 here.
  std::snprintf(eight, sizeof eight, "%.7E", magnitude);  // d.dddddddE+xx
  const std::string number = sign + eight;
  return blanks(15 - number.size()) + number;
}

// Compares both renderings pattern by pattern, printing details for the first 20 mismatches and
// the total at destruction, so a broad failure does not flood the log.
class OracleCheck {
 public:
  void check(uint32_t bits) {
    ++checked_;
    const float value = from_bits(bits);
    std::string mine = field_of(value);
    std::string expected = oracle_field(value);
    // The counter moves only when the strings differ, and it goes on counting after the messages
    // stop.
    if (mine != expected && ++mismatches_ <= 20) {
      ADD_FAILURE() << std::hex << "bits 0x" << bits << ": rendered \"" << mine
                    << "\", expected \"" << expected << "\"";
    }
  }
  // Checks `bits` and `reach` neighbours on each side, both signs.
  void check_around(uint32_t bits, uint32_t reach) {
    // Within one sign, consecutive patterns are consecutive floats, so the range is built on the
    // magnitude and the sign bit is added back for each.
    bits &= 0x7FFFFFFF;
    // Clamped at zero because the unsigned subtraction would wrap for patterns smaller than the
    // reach.
    const uint32_t low = bits > reach ? bits - reach : 0;
    // Stops at the pattern of infinity, which is itself checked, so the range does not run on into
    // the NaNs.
    const uint32_t high = bits + reach < 0x7F800000 ? bits + reach : 0x7F800000;
    for (uint32_t b = low; b <= high; ++b) {
      check(b);
      check(b | 0x80000000);
    }
  }
  ~OracleCheck() { EXPECT_EQ(mismatches_, 0) << "of " << checked_ << " values checked"; }

 private:
  uint64_t checked_ = 0;
  uint64_t mismatches_ = 0;
};

uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }

#if defined(AS136_SANITIZE)
constexpr uint32_t kRandomPatterns = 500'000;
#else
// Also sets the number of random subnormals in EndsOfTheRange, a twentieth of this: 200 000 here.
constexpr uint32_t kRandomPatterns = 4'000'000;
#endif

TEST(FormatRealOracle, RandomBitPatterns) {
  OracleCheck oracle;
  // The fixed seed makes mt19937 repeat the same patterns on each run, so a failure can be
  // reproduced.
  std::mt19937 random(136);
  for (uint32_t i = 0; i < kRandomPatterns; ++i) oracle.check(static_cast<uint32_t>(random()));
}

TEST(FormatRealOracle, PowersOfTenAndTheirNeighbours) {
  OracleCheck oracle;
  // Eight reals below each power of ten include every one that rounds up to it in seven or
  // eight digits.
  for (int power = -45; power <= 38; ++power) {
    const std::string text = "1e" + std::to_string(power);
    // 1e-45 becomes pattern 1, the smallest subnormal, so its range is cut off at zero.
    oracle.check_around(bits_of(std::strtof(text.c_str(), nullptr)), 8);
  }
}

TEST(FormatRealOracle, EdgesOfTheFixedForm) {
  OracleCheck oracle;
  oracle.check_around(bits_of(0.1f), 64);
  oracle.check_around(bits_of(9999999.0f), 64);
  oracle.check_around(bits_of(10000000.0f), 64);
  // Here s goes from 0 to 1, and the leading "0." gives way to a real integer digit.
  oracle.check_around(bits_of(1.0f), 64);
}

TEST(FormatRealOracle, EndsOfTheRange) {
  OracleCheck oracle;
  // Infinity directly follows FLT_MAX, so the upper side of this range is a single step.
  oracle.check_around(bits_of(FLT_MAX), 256);
  oracle.check_around(bits_of(FLT_MIN), 256);  // smallest normal and the largest subnormals
  for (uint32_t bits = 1; bits <= 4096; ++bits) {
    oracle.check(bits);
    oracle.check(bits | 0x80000000);
  }
  std::mt19937 random(45);
  // Exactly the positive subnormal patterns. Only about one in 256 uniformly random patterns is
  // subnormal, so they get a draw of their own.
  std::uniform_int_distribution<uint32_t> subnormal(1, 0x007FFFFF);
  for (uint32_t i = 0; i < kRandomPatterns / 20; ++i) oracle.check(subnormal(random));
}

TEST(FormatRealOracle, NotANumberWithPayloads) {
  OracleCheck oracle;
  std::mt19937 random(7);
  // Starts at 1 because a zero payload would be infinity. The top payload bit varies too, giving
  // both quiet and signalling NaNs.
  std::uniform_int_distribution<uint32_t> payload(1, 0x007FFFFF);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t nan = 0x7F800000 | payload(random);
    oracle.check(nan);
    oracle.check(nan | 0x80000000);
  }
}

}  // namespace
}  // namespace as136::textio
