// Real rendering and reading back: every four bytes of the input are the bits of a float. Its
// 15-character field must
//   - hold the layout of a real field, with the digits of the exact binary value rounded to seven
//     (fixed form) or eight (exponent form) significant digits, ties to even; the target takes
//     the digits from the C library's %e conversion, which rounds the exact value too;
//   - read back through the program's own reader (full rules and short path alike) to the float
//     nearest the rendered decimal, the value strtof gives for the same text; NaN reads back as a
//     NaN, an infinity as itself, both zeros as 0.0;
//   - render again, from the value read back, to the same field.
// Seven digits cannot tell every float from its neighbours (1.0000001 and 1.0 share the field
// 1.000000), so the value read back is the same float only where the field's digits suffice; the
// last check is what holds for every float.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "textio/reader.h"
#include "textio/real_format.h"
#include "textio/number_syntax.h"
#include "textio/real_parse.h"
#include "textio/short_real.h"

namespace {

// ---- The calls into the program: one line each.

constexpr size_t kWidth = 15;  // a real's field in a record
void program_render(float value, char* field) { as136::textio::format_real(value, field); }
int program_read(const char* begin, const char* end, float& value) {
  return as136::textio::parse_real32(begin, end, value);
}
const char* program_read_short(const char* p, const char* end, float& value) {
  return as136::textio::parse_short_real32(p, end, value);
}
constexpr size_t kSlack = as136::textio::kShortRealSlack;

// ---- The field a float must get, built here from its digits.

std::string right_justified(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string expected_field(float x) {
  if (std::isnan(x)) return " NaN" + std::string(11, ' ');
  if (std::isinf(x)) return x > 0 ? " Infinity      " : " -Infinity     ";
  if (x == 0) return "  0.0000000E+00";
  const std::string sign = std::signbit(x) ? "-" : "";
  const double magnitude = std::fabs(static_cast<double>(x));
  char digits[64];
  // Seven significant digits decide the form: d.dddddde+XX.
  std::snprintf(digits, sizeof digits, "%.6e", magnitude);
  const int exponent = std::atoi(digits + 9);
  const int s = exponent + 1;  // digits before the point
  if (s >= 0 && s <= 7) {
    std::string all;
    all += digits[0];
    all.append(digits + 2, 6);
    std::string number = s == 0 ? "0." + all : all.substr(0, s) + "." + all.substr(s);
    return right_justified(sign + number, 11) + "    ";
  }
  std::snprintf(digits, sizeof digits, "%.7e", magnitude);  // d.ddddddde+XX
  std::string number(digits);
  number[9] = 'E';
  return right_justified(sign + number, kWidth);
}

[[noreturn]] void fault(const char* what, float x, const char* field) {
  std::fprintf(stderr, "real_format_fuzz: %s for %a (bits %08x), field \"%.*s\"\n", what, x,
               std::bit_cast<uint32_t>(x), static_cast<int>(kWidth), field);
  std::abort();
}

void check(float x) {
  char field[kWidth + 1] = {};
  program_render(x, field);
  const std::string expected = expected_field(x);
  if (std::string(field, kWidth) != expected) {
    std::fprintf(stderr, "expected \"%s\"\n", expected.c_str());
    fault("wrong field", x, field);
  }

  // The number in the field, as the reader delimits it: blanks around it.
  const char* begin = field;
  const char* end = field + kWidth;
  while (begin < end && *begin == ' ') ++begin;
  const char* token_end = begin;
  while (token_end < end && *token_end != ' ') ++token_end;
  float back = 1.25f;
  if (program_read(begin, token_end, back) != 0) fault("the field does not read back", x, field);

  if (std::isnan(x)) {
    if (!std::isnan(back)) fault("NaN reads back as a number", x, field);
  } else if (x == 0) {
    if (std::bit_cast<uint32_t>(back) != 0) fault("zero reads back as something else", x, field);
  } else {
    const float c_back = std::strtof(std::string(begin, token_end).c_str(), nullptr);
    if (std::bit_cast<uint32_t>(back) != std::bit_cast<uint32_t>(c_back)) {
      fault("the field reads back to another float than strtof's", x, field);
    }
    char again[kWidth + 1] = {};
    program_render(back, again);
    if (std::memcmp(again, field, kWidth) != 0) {
      fault("the value read back renders differently", x, field);
    }
  }

  // The same field as a record is laid out for the short path: digits before, a line end after.
  std::vector<char> record(kSlack + kWidth + 1 + 32, '9');
  std::memcpy(record.data() + kSlack, field, kWidth);
  char* const record_begin = record.data() + kSlack;
  char* const record_end = record_begin + kWidth;
  *record_end = '\n';
  float fast = 2.5f;
  const char* after = program_read_short(record_begin, record_end, fast);
  if (after != nullptr && (*after == ' ' || after == record_end) &&
      std::bit_cast<uint32_t>(fast) != std::bit_cast<uint32_t>(back)) {
    fault("the short path reads the field back differently", x, field);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole floats first; a short tail is padded with zero bytes.
  for (size_t i = 0; i < size; i += 4) {
    uint8_t bytes[4] = {};
    std::memcpy(bytes, data + i, size - i < 4 ? size - i : 4);
    uint32_t bits;
    std::memcpy(&bits, bytes, 4);
    check(std::bit_cast<float>(bits));
  }
  return 0;
}
