// Real conversion, exactness: the input bytes are the characters of one number as the reader
// hands them over. Both ways the reader converts a real (the short path that data files mostly
// take, and the full rules) must give the value that the C library's strtof/strtod give for the
// same number, wherever the number's grammar and C's both define one.
//
// The target works out on its own, from the grammar of a real item, whether the text is a real
// and what C text stands for it:
//   - an exponent letter D or Q (either case) is C's e; a letter with no digits adds nothing;
//     an exponent written as a sign and digits with no letter (1.5-3) gets the e C needs;
//   - INF, INFINITY and NAN in any letter case, with an optional sign, are words whose value
//     the target knows (NAN is FFC00000, +NAN 7FC00000);
//   - anything else (hexadecimal, leading blanks, C's nan(...), trailing characters) must be
//     refused, whatever C makes of it.
// strtof rounds the decimal number once, to nearest float, so it also settles the cases where
// rounding first to double and then to float would differ.
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "textio/reader.h"
#include "textio/number_syntax.h"
#include "textio/real_parse.h"
#include "textio/short_real.h"

namespace {

// ---- The calls into the program: one line each.

int program_real32(const char* begin, const char* end, float& value) {
  return as136::textio::parse_real32(begin, end, value);
}
int program_real64(const char* begin, const char* end, double& value) {
  return as136::textio::parse_real64(begin, end, value);
}
const char* program_short_real32(const char* p, const char* end, float& value) {
  return as136::textio::parse_short_real32(p, end, value);
}
bool program_ends_number(char c) { return as136::textio::ends_number(c); }
constexpr size_t kSlack = as136::textio::kShortRealSlack;
constexpr uint32_t kNanBits = 0xFFC00000u;
constexpr uint32_t kPlusNanBits = 0x7FC00000u;

// ---- The grammar of a real, written here independently of the program.

enum class Kind { kRefused, kNumber, kInfinity, kNan };

struct Expected {
  Kind kind = Kind::kRefused;
  bool negative = false;
  bool plus = false;
  std::string c_text;  // for kNumber: the same number as strtof/strtod read it
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(const char* p, size_t n, const char* word) {
  if (std::strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

Expected expected_real(const char* text, size_t size, bool words) {
  Expected x;
  size_t i = 0;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    x.negative = text[i] == '-';
    x.plus = text[i] == '+';
    ++i;
  }
  if (words && i < size) {
    const char* word = text + i;
    const size_t n = size - i;
    if (equals_ignoring_case(word, n, "INF") || equals_ignoring_case(word, n, "INFINITY")) {
      x.kind = Kind::kInfinity;
      return x;
    }
    if (equals_ignoring_case(word, n, "NAN")) {
      x.kind = Kind::kNan;
      return x;
    }
  }
  std::string c(x.negative ? "-" : "");
  bool point = false;
  bool digit = false;
  for (; i < size; ++i) {
    if (is_digit(text[i])) {
      digit = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
    c += text[i];
  }
  if (!digit) return x;
  if (i < size) {
    const char letter = text[i];
    const bool has_letter = letter != '\0' && std::strchr("EeDdQq", letter) != nullptr;
    if (has_letter) ++i;
    if (!has_letter && letter != '+' && letter != '-') return x;
    std::string exponent;
    if (i < size && (text[i] == '+' || text[i] == '-')) exponent += text[i++];
    const size_t first_digit = i;
    for (; i < size && is_digit(text[i]); ++i) exponent += text[i];
    const bool exponent_digits = i > first_digit;
    if (i != size) return x;                          // characters left over
    if (!exponent.empty() && !exponent_digits) return x;  // a sign with no digit after it
    if (exponent_digits) c += "e" + exponent;
  }
  x.kind = Kind::kNumber;
  x.c_text = std::move(c);
  return x;
}

[[noreturn]] void fault(const char* what, const char* text, size_t size) {
  std::fprintf(stderr, "real_parse_fuzz: %s for \"", what);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

// The full rules, single precision.
void check_real32(const char* text, size_t size) {
  float value = 1.25f;
  const int failure = program_real32(text, text + size, value);
  const Expected x = expected_real(text, size, /*words=*/true);
  switch (x.kind) {
    case Kind::kRefused:
      if (failure == 0) fault("real32 accepts a text that is no real", text, size);
      return;
    case Kind::kNan:
      if (failure != 0) fault("real32 refuses NAN", text, size);
      if (std::bit_cast<uint32_t>(value) != (x.plus ? kPlusNanBits : kNanBits)) {
        fault("real32 gives the wrong NaN", text, size);
      }
      return;
    case Kind::kInfinity:
      if (failure != 0 || value != (x.negative ? -INFINITY : INFINITY)) {
        fault("real32 gets INF wrong", text, size);
      }
      return;
    case Kind::kNumber:
      break;
  }
  const float c_value = std::strtof(x.c_text.c_str(), nullptr);
  if (std::isinf(c_value)) {
    if (failure == 0) fault("real32 accepts a value beyond the largest float", text, size);
    return;
  }
  if (failure != 0) fault("real32 refuses a float", text, size);
  if (std::bit_cast<uint32_t>(value) != std::bit_cast<uint32_t>(c_value)) {
    std::fprintf(stderr, "program %a (%08x), strtof %a (%08x)\n", value,
                 std::bit_cast<uint32_t>(value), c_value, std::bit_cast<uint32_t>(c_value));
    fault("real32 differs from strtof", text, size);
  }
}

// The full rules, double precision (a real-like number for an integer item).
void check_real64(const char* text, size_t size) {
  double value = 1.25;
  const int failure = program_real64(text, text + size, value);
  const Expected x = expected_real(text, size, /*words=*/false);
  if (x.kind == Kind::kRefused) {
    if (failure == 0) fault("real64 accepts a text that is no real", text, size);
    return;
  }
  const double c_value = std::strtod(x.c_text.c_str(), nullptr);
  if (std::isinf(c_value)) {
    if (failure == 0) fault("real64 accepts a value beyond the largest double", text, size);
    return;
  }
  if (failure != 0) fault("real64 refuses a double", text, size);
  if (std::bit_cast<uint64_t>(value) != std::bit_cast<uint64_t>(c_value)) {
    std::fprintf(stderr, "program %a, strtod %a\n", value, c_value);
    fault("real64 differs from strtod", text, size);
  }
}

// The short path, on the text laid out as a record is: bytes the path may look at before and
// after it hold digits, which must not change the result; the record ends in a line feed.
void check_short_real32(const char* text, size_t size) {
  std::vector<char> record(kSlack + size + 1 + 32, '9');
  char* const begin = record.data() + kSlack;
  std::memcpy(begin, text, size);
  char* const end = begin + size;
  *end = '\n';
  float value = 1.25f;
  const char* const after = program_short_real32(begin, end, value);
  if (after == nullptr) return;  // declined: the full rules take it
  if (after < begin || after > end) fault("short path ends outside the record", text, size);
  if (after != end && !program_ends_number(*after)) return;  // the reader does not take it
  // What the reader would take as the number: after the blanks, up to where the path stopped.
  const char* start = begin;
  while (start < after && (*start == ' ' || *start == '\t')) ++start;
  check_real32(start, static_cast<size_t>(after - start));
  float full = 2.5f;
  if (program_real32(start, after, full) != 0) {
    fault("short path takes what the full rules refuse", text, size);
  }
  if (std::bit_cast<uint32_t>(value) != std::bit_cast<uint32_t>(full)) {
    std::fprintf(stderr, "short %a, full %a\n", value, full);
    fault("short path differs from the full rules", text, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  check_real32(text, size);
  check_real64(text, size);
  check_short_real32(text, size);
  return 0;
}
