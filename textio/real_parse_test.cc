#include "textio/real_parse.h"
#include "textio/short_real.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tests/support/support.h"
#include "textio/messages.h"

namespace as136::textio {
namespace {

#ifdef AS136_SANITIZE
constexpr int kRandomScale = 20;  // the sanitizer build runs the random loops 20 times shorter
#else
constexpr int kRandomScale = 1;
#endif

using testing::bits;

int int32_of(const std::string& text, int32_t& value) {
  return parse_int32(text.data(), text.data() + text.size(), value);
}
int real32_of(const std::string& text, float& value) {
  return parse_real32(text.data(), text.data() + text.size(), value);
}
int real64_of(const std::string& text, double& value) {
  return parse_real64(text.data(), text.data() + text.size(), value);
}

// --- Decimal integers ---------------------------------------------------------------------------

TEST(ParseInt32, Values) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"000000000000000000000000000042", 42},
      {"-00000000000000000000002147483648", std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t value = 99;
    ASSERT_EQ(int32_of(c.text, value), 0);
    EXPECT_EQ(value, c.value);
  }
}

TEST(ParseInt32, Failures) {
  for (const char* text : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999999",
                           "1+5", "1-", "--1", "+-1", "1.0", "1e3", "12a", " 1", "1 ", "0x10"}) {
    SCOPED_TRACE(text);
    int32_t value = 99;
    EXPECT_EQ(int32_of(text, value), kConversionError);
    EXPECT_EQ(value, 99);
  }
}

// --- Reals: forms -----------------------------------------------------------------------------

struct RealCase {
  const char* text;
  float value;
};

void expect_real32(const RealCase& c) {
  SCOPED_TRACE(c.text);
  float value = -99.0f;
  ASSERT_EQ(real32_of(c.text, value), 0);
  EXPECT_EQ(bits(value), bits(c.value)) << value << " vs " << c.value;
}

TEST(ParseReal32, ExponentForms) {
  const RealCase cases[] = {
      {"150", 150.0f},      {"1.5E2", 150.0f},   {"1.5e2", 150.0f},  {"1.5D2", 150.0f},
      {"1.5d2", 150.0f},    {"1.5Q2", 150.0f},   {"1.5q2", 150.0f},  {"1.5E+2", 150.0f},
      {"1.5+2", 150.0f},    {"15000-2", 150.0f}, {"1.5-3", 0.0015f}, {"1.5D-3", 0.0015f},
      {"1.5E", 1.5f},       {"1.5q", 1.5f},      {"1E", 1.0f},       {".5", 0.5f},
      {"5.", 5.0f},         {"+.5", 0.5f},       {"-5.", -5.0f},     {"1.5E0000000002", 150.0f},
      {"0.1", 0.1f},        {"-2.5E-1", -0.25f}, {"12345678", 12345678.0f},
      {"16777217", 16777216.0f},  // halfway between two floats: ties to even
      {"16777219", 16777220.0f},  // halfway: ties to even, upward this time
  };
  for (const RealCase& c : cases) expect_real32(c);
}

TEST(ParseReal32, SignedZeros) {
  const RealCase cases[] = {
      {"0", 0.0f},
      {"+0", 0.0f},
      {"-0", -0.0f},
      {"-0.000", -0.0f},
      {"-.0E5", -0.0f},
      {"0E99999999999999999999999999", 0.0f},  // no nonzero digit: zero, however large the exponent
      {"-000.000D-99999999999999999999", -0.0f},
  };
  for (const RealCase& c : cases) expect_real32(c);
}

TEST(ParseReal32, Words) {
  const float inf = std::numeric_limits<float>::infinity();
  const RealCase cases[] = {
      {"INF", inf},     {"inf", inf},       {"+Inf", inf},       {"-INF", -inf},
      {"Infinity", inf}, {"-infinity", -inf}, {"+INFINITY", inf},
      {"NAN", std::bit_cast<float>(0xFFC00000u)},
      {"nan", std::bit_cast<float>(0xFFC00000u)},
      {"-NaN", std::bit_cast<float>(0xFFC00000u)},
      {"+nan", std::bit_cast<float>(0x7FC00000u)},
  };
  for (const RealCase& c : cases) expect_real32(c);
}

TEST(ParseReal32, Failures) {
  for (const char* text :
       {"", "+", "-", ".", "+.", "E5", "1-2+3", "1E5.5", "1E+", "1+", "1..2", "1E5E5", ".-5",
        "1 ", " 1", "1x", "Infin", "infinit", "in", "nanx", "nan(1)", "-", "1E39", "3.5E38",
        "-3.5E38", "1E99999999999999999999999999", "0x1p3", "1,5"}) {
    SCOPED_TRACE(text);
    float value = -99.0f;
    EXPECT_EQ(real32_of(text, value), kConversionError);
    EXPECT_EQ(bits(value), bits(-99.0f));
  }
}

// --- Reals: the edges of the float range -------------------------------------------------------

TEST(ParseReal32, LargestFloat) {
  // 0x1.fffffep127 = 340282346638528859811704183484516925440; the halfway point above it,
  // 0x1.ffffffp127 = 340282356779733661637539395458142568448, rounds (to even) to 2^128.
  const RealCase cases[] = {
      {"3.4028234663852886e38", 0x1.fffffep127f},
      {"340282346638528859811704183484516925440", 0x1.fffffep127f},
      {"340282356779733661637539395458142568447.999", 0x1.fffffep127f},
      {"3.40282356779733661637539395458142568447999999E38", 0x1.fffffep127f},
      {"-3.40282356779733661637539395458142568447E38", -0x1.fffffep127f},
  };
  for (const RealCase& c : cases) expect_real32(c);
  for (const char* text : {"340282356779733661637539395458142568448",
                           "3.40282356779733661637539395458142568448E38",
                           "-3.40282356779733661637539395458142568448E38", "3.4028236E38"}) {
    SCOPED_TRACE(text);
    float value = -99.0f;
    EXPECT_EQ(real32_of(text, value), kConversionError);
  }
}

TEST(ParseReal32, Subnormals) {
  // 2^-149 is the least subnormal; exactly half of it,
  // 2^-150 = 7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46,
  // rounds to zero (ties to even); anything above it rounds up to 2^-149.
  const std::string half =
      "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094"
      "181060791015625";
  const RealCase cases[] = {
      {"1E-45", 0x1p-149f},
      {"1.4E-45", 0x1p-149f},
      {"1E-40", 0x1.16c2p-133f},
      {"-1E-40", -0x1.16c2p-133f},
      {"1E-46", 0.0f},
      {"-1E-46", -0.0f},
      {"1E-99999999999999999999999999", 0.0f},
      {"-1E-99999999999999999999999999", -0.0f},
      {"1.1754942E-38", 0x1.fffffcp-127f},  // largest subnormal
      {"1.17549435E-38", 0x1p-126f},        // least normal
      // 3 * 2^-150, halfway between 2^-149 and 2^-148: ties to even gives 2^-148.
      {"2.101947696487225606385594374934874196920392912814773657635602425834686624028790902229957282543182373046875E-45",
       0x1p-148f},
  };
  for (const RealCase& c : cases) expect_real32(c);
  expect_real32({(half + "E-46").c_str(), 0.0f});
  expect_real32({("-" + half + "E-46").c_str(), -0.0f});
  expect_real32({(half + "000000000000000000000000000001E-46").c_str(), 0x1p-149f});
  expect_real32({"7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015624999E-46",
                 0.0f});
}

TEST(ParseReal32, LongMantissas) {
  // 1 + 2^-24 = 1.000000059604644775390625 lies halfway between 1 and the next float; ties to
  // even give 1. A nonzero digit any distance further on tips it upward, also past the
  // 800 digits that are handed over whole.
  const std::string tie = "1.000000059604644775390625";
  expect_real32({tie.c_str(), 1.0f});
  for (size_t zeros : {size_t{0}, size_t{10}, size_t{790}, size_t{800}, size_t{5000}}) {
    SCOPED_TRACE(zeros);
    expect_real32({(tie + std::string(zeros, '0')).c_str(), 1.0f});
    expect_real32({(tie + std::string(zeros, '0') + "1").c_str(), 0x1.000002p0f});
    expect_real32({(tie + std::string(zeros, '0') + "1E0").c_str(), 0x1.000002p0f});
  }
  // Leading zeros and a point far out move the exponent, not the value.
  expect_real32({("0." + std::string(3000, '0') + "15E3001").c_str(), 1.5f});
  expect_real32({("15" + std::string(3000, '0') + "E-3001").c_str(), 1.5f});
  expect_real32({(std::string(3000, '0') + "1.5").c_str(), 1.5f});
}

// --- Reals to double precision (integer items) --------------------------------------------------

TEST(ParseReal64, Values) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"2.9", 2.9},
      {"-0.5", -0.5},
      {"1E3", 1000.0},
      {"1.5-3", 0.0015},
      {"1.5D2", 150.0},
      {"1E20", 1e20},
      {"-0", -0.0},
      {"1.7976931348623157E308", 0x1.fffffffffffffp1023},
      {"1E-400", 0.0},
      {"4.9406564584124654E-324", 0x1p-1074},
      // 1 + 2^-53, halfway: ties to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.000000000000000111022302462515654042363166809082031250000000001", 0x1.0000000000001p0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -99.0;
    ASSERT_EQ(real64_of(c.text, value), 0);
    EXPECT_EQ(bits(value), bits(c.value));
  }
  for (const char* text : {"1E309", "-1.8E308", "INF", "NAN", "1-2+3", "", "1E99999999999999999"}) {
    SCOPED_TRACE(text);
    double value = -99.0;
    EXPECT_EQ(real64_of(text, value), kConversionError);
  }
}

// --- Cross-check against glibc's correctly rounded strtof / strtod ------------------------------

// A random decimal number, written once in the reader's free forms and once in the plain form
// d.ddde±x that the C library reads.
struct RandomDecimal {
  std::string free_form;
  std::string plain;
};

RandomDecimal random_decimal(std::mt19937_64& rng, int min_exponent, int max_exponent) {
  const auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  std::string digits;
  const int length = pick(0, 9) == 0 ? pick(20, 900) : pick(1, 12);
  for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + pick(0, 9));
  if (pick(0, 3) == 0) digits.insert(0, std::string(pick(1, 5), '0'));
  const int point = pick(0, static_cast<int>(digits.size()));  // digits before the point
  const int exponent = pick(min_exponent, max_exponent);
  const char* sign = pick(0, 2) == 0 ? "-" : (pick(0, 4) == 0 ? "+" : "");

  const std::string mantissa = digits.substr(0, point) + "." + digits.substr(point);
  RandomDecimal d;
  d.plain = std::string(sign == std::string("+") ? "" : sign) + mantissa + "e" +
            std::to_string(exponent);
  // Exponent letter (or none) and what stands between it and the digits.
  const std::string number = std::to_string(exponent);
  std::string exp_text;
  switch (pick(0, 5)) {
    case 0: exp_text.append("E"); break;
    case 1: exp_text.append(exponent >= 0 ? "d+" : "d"); break;
    case 2: exp_text.append("Q"); break;
    case 3: exp_text.append(exponent >= 0 ? "e+000" : "e"); break;
    default: exp_text.append(exponent >= 0 ? "+" : ""); break;  // letterless: a sign is needed
  }
  exp_text.append(number);
  d.free_form = sign + mantissa + exp_text;
  return d;
}

TEST(ParseReal32, AgreesWithStrtofOnRandomDecimals) {
  std::mt19937_64 rng(20240521);
  const int count = 300000 / kRandomScale;
  for (int i = 0; i < count; ++i) {
    const RandomDecimal d = random_decimal(rng, -60, 45);
    const float expected = std::strtof(d.plain.c_str(), nullptr);
    float value = -99.0f;
    const int result = real32_of(d.free_form, value);
    if (std::isinf(expected)) {
      ASSERT_EQ(result, kConversionError) << d.free_form;
    } else {
      ASSERT_EQ(result, 0) << d.free_form;
      ASSERT_EQ(bits(value), bits(expected)) << d.free_form << " vs " << d.plain;
    }
  }
}

TEST(ParseReal64, AgreesWithStrtodOnRandomDecimals) {
  std::mt19937_64 rng(77);
  const int count = 100000 / kRandomScale;
  for (int i = 0; i < count; ++i) {
    const RandomDecimal d = random_decimal(rng, -340, 320);
    const double expected = std::strtod(d.plain.c_str(), nullptr);
    double value = -99.0;
    const int result = real64_of(d.free_form, value);
    if (std::isinf(expected)) {
      ASSERT_EQ(result, kConversionError) << d.free_form;
    } else {
      ASSERT_EQ(result, 0) << d.free_form;
      ASSERT_EQ(bits(value), bits(expected)) << d.free_form << " vs " << d.plain;
    }
  }
}

// The exact decimal expansion of a double, in the form d.ddd...e±x without trailing zeros.
std::string exact_decimal(double x) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, "%.1100e", x);  // glibc prints the exact binary value
  std::string s = buf;
  const size_t e = s.find('e');
  size_t last = e;
  while (s[last - 1] == '0') --last;
  if (s[last - 1] == '.') --last;
  return s.substr(0, last) + s.substr(e);
}

// Halfway points between neighbouring floats, and decimals just above and just below them, over
// random floats of every magnitude (subnormals included).
TEST(ParseReal32, TiesBetweenNeighbouringFloats) {
  std::mt19937_64 rng(5);
  const int count = 100000 / kRandomScale;
  for (int i = 0; i < count; ++i) {
    const uint32_t low_bits = static_cast<uint32_t>(rng()) % 0x7F7FFFFFu;  // below the largest float
    const float low = std::bit_cast<float>(low_bits);
    const float high = std::bit_cast<float>(low_bits + 1);
    const double mid = (static_cast<double>(low) + static_cast<double>(high)) / 2;  // exact
    const std::string exact = exact_decimal(mid);  // at least 8 significant digits
    const size_t e = exact.find('e');
    const std::string mantissa = exact.substr(0, e);
    const std::string above = mantissa + std::string(20, '0') + "1" + exact.substr(e);
    std::string below = mantissa;
    below.back() = static_cast<char>(below.back() - 1);  // the last digit is not a zero
    below += std::string(60, '9') + exact.substr(e);

    const float even = (low_bits % 2 == 0) ? low : high;
    SCOPED_TRACE(exact);
    for (const auto& [text, expected] :
         {std::pair{exact, even}, std::pair{above, high}, std::pair{below, low}}) {
      ASSERT_EQ(bits(std::strtof(text.c_str(), nullptr)), bits(expected)) << "oracle: " << text;
      float value = -99.0f;
      ASSERT_EQ(real32_of(text, value), 0) << text;
      ASSERT_EQ(bits(value), bits(expected)) << text;
    }
  }
}

// --- The short fast path ------------------------------------------------------------------------

// Runs parse_short_real32 over `text` as the reader does: after other characters of the record
// (digits, points and a blank, which the path must not take for its own), followed by a line end
// and zero bytes, and taken only when it reads the whole text.
bool short_of(const std::string& text, float& value) {
  std::string record(kShortRealSlack - 1, '9');
  record[7] = '.';
  record.append(" ").append(text);
  record.append("\n").append(kShortRealSlack, '\0');
  const char* const begin = record.data() + kShortRealSlack;
  const char* const end = begin + text.size();
  float read = -99.0f;
  if (parse_short_real32(begin, end, read) != end) return false;
  value = read;
  return true;
}

TEST(ParseShortReal32, TakesTheCommonForms) {
  const RealCase cases[] = {
      {"1.5", 1.5f},          {"-1.5", -1.5f},         {"0", 0.0f},
      {"-0", -0.0f},          {"-0.0", -0.0f},         {".5", 0.5f},
      {"5.", 5.0f},           {"123457", 123457.0f},   {"0.000123457", 0.000123457f},
      {"1.23457e-06", 1.23457e-06f}, {"-1.23457E+06", -1.23457e+06f}, {"9.99999e+26", 9.99999e+26f},
      {"1e-22", 1e-22f},      {"0.1234567890123", 0.1234567890123f},
      {"1234567.1234567", 1234567.1234567f}, {"12345678", 12345678.0f},
      {"123456789012345", 123456789012345.0f}, {"0.0000000000001", 1e-13f},
      {"2.5e+005", 250000.0f}, {"7E1", 70.0f},  {"-4.e-1", -0.4f},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.text);
    float value = -99.0f;
    ASSERT_TRUE(short_of(c.text, value));
    EXPECT_EQ(bits(value), bits(c.value));
  }
}

// Blanks before the number are passed over, as long as the number's mantissa ends within the 16
// bytes the path classifies.
TEST(ParseShortReal32, PassesOverBlanks) {
  const struct {
    const char* text;
    size_t blanks;
    bool taken;
  } cases[] = {
      {" 1.5", 1, true}, {"\t -2.5e-3", 2, true}, {"    123456.7891", 4, true},
      {"     123456.7891", 5, false},  // the mantissa would end at byte 16
      {"                1", 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string record(kShortRealSlack, '0');
    record.append(c.text).append("\n").append(kShortRealSlack, '\0');
    const char* const p = record.data() + kShortRealSlack;
    const char* const end = p + std::strlen(c.text);
    float value = -99.0f;
    const char* const after = parse_short_real32(p, end, value);
    EXPECT_EQ(after != nullptr, c.taken);
    if (after == nullptr) continue;
    EXPECT_EQ(after, end);
    EXPECT_EQ(bits(value), bits(std::strtof(c.text + c.blanks, nullptr)));
  }
}

TEST(ParseShortReal32, LeavesTheRestToTheFullConversion) {
  for (const char* text : {"", "-", ".", "+1", "1.5D2", "1.5+2", "1E", "1E+", "1e12345",
                           "1..5", "1.5.", "1234567890123456", "0.00000000000001", "1e0001",
                           "1e5e5", "1e-", "1e5-", "1.5e", "--1", "-.", "E5", "-e5", "1-5",
                           "1e23", "1e-23", "inf", "nan",
                           "16777217",             // a midpoint between floats: ties to even
                           "1.6777219e7"}) {       // likewise
    SCOPED_TRACE(text);
    float value = -99.0f;
    EXPECT_FALSE(short_of(text, value));
  }
}

TEST(ParseShortReal32, AgreesWithStrtof) {
  std::mt19937_64 rng(314);
  const auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  const auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + pick(0, 9));
    return d;
  };
  const int count = 1000000 / kRandomScale;
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    std::string text = pick(0, 1) ? "-" : "";
    text += digits(pick(0, 12));
    if (pick(0, 5) != 0) text.append(".").append(digits(pick(0, 12)));
    if (pick(0, 1)) {
      text += pick(0, 1) ? "e" : "E";
      const int sign = pick(0, 2);
      text += sign == 0 ? "" : (sign == 1 ? "+" : "-");
      text += digits(pick(1, 4));
    }
    float value = -99.0f;
    if (!short_of(text, value)) continue;
    ++taken;
    ASSERT_EQ(bits(value), bits(std::strtof(text.c_str(), nullptr))) << text;
  }
  EXPECT_GT(taken, count / 4);
}

// Midpoints between floats that are short decimals (integers from 2^24 up), and the integers
// next to them: the fast path gives the nearest float, ties to even, or declines.
TEST(ParseShortReal32, MidpointsAndTheirNeighbours) {
  std::mt19937_64 rng(2718);
  const int count = 200000 / kRandomScale;
  for (int i = 0; i < count; ++i) {
    const int scale = std::uniform_int_distribution<int>(1, 22)(rng);  // float ulp 2^scale
    const uint64_t mantissa = (uint64_t{1} << 23) | (rng() & 0x7FFFFF);
    const uint64_t low = mantissa << scale;
    const uint64_t mid = low + (uint64_t{1} << (scale - 1));
    for (const uint64_t n : {mid - 1, mid, mid + 1}) {
      // In the form d.ddd...e+XX, with up to 15 digits after the point.
      const std::string digits = std::to_string(n);
      if (digits.size() > 14) continue;
      std::string text = digits.substr(0, 1);
      text.append(".").append(digits.substr(1)).append("e+").append(std::to_string(digits.size() - 1));
      SCOPED_TRACE(text);
      const float expected = std::strtof(text.c_str(), nullptr);
      float value = -99.0f;
      if (short_of(text, value)) {
        ASSERT_NE(n, mid) << "a midpoint is left to the full conversion";
        ASSERT_EQ(bits(value), bits(expected));
      }
      ASSERT_EQ(real32_of(text, value), 0);
      ASSERT_EQ(bits(value), bits(expected));
    }
  }
}

// For every power of ten the fast path takes, the decimals nearest to midpoints between floats
// and their neighbours: where rounding 10^q and the product could put the value on the wrong side
// of a midpoint, the path declines or gives the nearest float, ties to even.
TEST(ParseShortReal32, NearMidpointsForEveryPowerOfTen) {
  std::mt19937_64 rng(1618);
  const int per_power = 4000 / kRandomScale;
  for (int q = -22; q <= 22; ++q) {
    SCOPED_TRACE(q);
    const long double scale = std::pow(10.0L, q);
    int tried = 0;
    int taken = 0;
    for (int i = 0; i < per_power; ++i) {
      const int n = std::uniform_int_distribution<int>(1, 14)(rng);
      const uint64_t lowest = static_cast<uint64_t>(std::pow(10.0L, n - 1));
      const uint64_t w0 = std::uniform_int_distribution<uint64_t>(lowest, 10 * lowest - 1)(rng);
      const float f = static_cast<float>(static_cast<long double>(w0) * scale);
      const double ulp = static_cast<double>(std::nextafter(f, INFINITY)) - f;
      const double mid = static_cast<double>(f) + ulp / 2;  // exact
      const long double w_mid = std::round(static_cast<long double>(mid) / scale);
      for (long double w = w_mid - 2; w <= w_mid + 2; ++w) {
        if (w < 1 || w >= 1e14L) continue;
        // d.ddd...e<exponent>: one digit before the point.
        const std::string digits = std::to_string(static_cast<uint64_t>(w));
        std::string text = digits.substr(0, 1);
        if (digits.size() > 1) text.append(".").append(digits.substr(1));
        text.append("e").append(std::to_string(q + static_cast<int>(digits.size()) - 1));
        const float expected = std::strtof(text.c_str(), nullptr);
        ++tried;
        float value = -99.0f;
        if (!short_of(text, value)) continue;
        ++taken;
        ASSERT_EQ(bits(value), bits(expected)) << text;
      }
    }
    EXPECT_GT(taken, tried / 2);
  }
}

}  // namespace
}  // namespace as136::textio
