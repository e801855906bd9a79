#include "textio/number_syntax.h"

#include "textio/characters.h"

namespace as136::textio {

namespace {

// Characters of a number, as the number scanner sorts them.
enum CharClass : uint8_t {
  kOther,     // not allowed in a number: syntax error
  kDigit,
  kSign,
  kPoint,
  kExponent,  // E e D d Q q
  kStar,      // ends the number and makes it a repeat count
  kEnd,       // ends the number: space, TAB, ')', '/', ','
};

constexpr std::array<uint8_t, 256> make_char_classes() {
  std::array<uint8_t, 256> classes{};  // kOther
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  classes['+'] = classes['-'] = kSign;
  classes['.'] = kPoint;
  for (const char c : {'E', 'e', 'D', 'd', 'Q', 'q'}) classes[static_cast<uint8_t>(c)] = kExponent;
  classes['*'] = kStar;
  for (int c = 0; c < 256; ++c) {
    if (kNumberEnds[c]) classes[c] = kEnd;
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kCharClasses = make_char_classes();

uint8_t char_class(char c) { return kCharClasses[static_cast<uint8_t>(c)]; }

bool is_word_start(char c) { return c == 'I' || c == 'i' || c == 'N' || c == 'n'; }
// A word runs to one of these (a '*' does not end it).
bool ends_word(char c) { return c == ' ' || c == '\t' || c == ')' || c == ',' || c == '/'; }

// Exponent digits are added up to this bound and no further: a number whose exponent reaches it
// overflows or underflows whatever its mantissa, since no record holds 10^15 digits.
constexpr int64_t kExponentCap = 1'000'000'000'000'000;

}  // namespace

// Delimits and checks the number that starts at p.
NumberScan scan_number(const char* const p, const char* const e) {
  NumberScan n;
  const char* q = p;
  if (q < e && char_class(*q) == kSign) ++q;
  if (q < e && is_word_start(*q)) {
    while (q < e && !ends_word(*q)) ++q;
    n.end = q;
    n.word = true;
    return n;
  }
  bool digit = false;
  bool open_sign = false;  // a sign with no digit after it yet
  bool point = false;
  bool exponent = false;
  for (q = p; q < e; ++q) {
    switch (char_class(*q)) {
      case kDigit:
        digit = true;
        open_sign = false;
        continue;
      case kSign:
        if (open_sign) break;
        open_sign = true;
        continue;
      case kPoint:
        if (point) break;
        point = true;
        continue;
      case kExponent:
        if (exponent || !digit || open_sign) break;
        exponent = true;
        continue;
      case kStar:
        n.repeat = true;
        [[fallthrough]];
      case kEnd:
        n.end = q;
        n.syntax_error = !digit || open_sign;
        n.real_like = point || exponent;
        return n;
      default:  // kOther
        break;
    }
    n.syntax_error = true;
    return n;
  }
  n.end = q;
  n.syntax_error = !digit || open_sign;
  n.real_like = point || exponent;
  return n;
}

const char* pair_number_end(const char* p, const char* const e) {
  bool valid = true;
  if (p < e && is_sign(*p)) ++p;
  if (p < e && is_word_start(*p)) {
    // Any prefix of INFINITY or NAN, in any letter case.
    const char* word = to_upper(*p) == 'I' ? "INFINITY" : "NAN";
    for (; p < e && *word != '\0' && to_upper(*p) == *word; ++p, ++word) {
    }
  } else {
    const char* digits = p;
    while (p < e && is_digit(*p)) ++p;
    valid = p > digits;
    if (valid && p < e && *p == '.') {
      ++p;
      while (p < e && is_digit(*p)) ++p;
    }
    if (valid && p < e && is_exponent_letter(*p)) {  // D, E or Q, then unsigned digits
      ++p;
      digits = p;
      while (p < e && is_digit(*p)) ++p;
      valid = p > digits;
    }
  }
  return valid ? p : nullptr;
}

bool split_real(const char* p, const char* const e, DecimalText& d) {
  if (p < e && is_sign(*p)) {
    d.negative = *p == '-';
    d.plus = *p == '+';
    ++p;
  }
  d.mantissa_begin = p;
  bool point = false;
  bool digit = false;
  for (; p < e; ++p) {
    if (is_digit(*p)) {
      digit = true;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  d.mantissa_end = p;
  if (!digit) return false;

  bool exponent_negative = false;
  bool need_digit = false;
  if (p < e && is_exponent_letter(*p)) {
    ++p;
    if (p < e && is_sign(*p)) {
      exponent_negative = *p == '-';
      ++p;
      need_digit = true;
    }
  } else if (p < e && is_sign(*p)) {
    // An exponent without a letter: 1.5-3.
    exponent_negative = *p == '-';
    ++p;
    need_digit = true;
  }
  if (need_digit && (p == e || !is_digit(*p))) return false;
  int64_t exponent = 0;
  for (; p < e && is_digit(*p); ++p) {
    if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
  }
  if (p != e) return false;  // characters left after a complete real
  d.exponent = exponent_negative ? -exponent : exponent;
  return true;
}

Word match_word(const char* p, const char* e) {
  const auto equals = [&](const char* word) {
    const char* q = p;
    for (; *word != '\0'; ++word, ++q) {
      if (q == e || to_upper(*q) != *word) return false;
    }
    return q == e;
  };
  if (equals("INF") || equals("INFINITY")) return Word::kInfinity;
  if (equals("NAN")) return Word::kNan;
  return Word::kNone;
}


}  // namespace as136::textio
