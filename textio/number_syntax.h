// The syntax of numbers in free-form text, in one place.
//
// A number is read in two steps. The reader first delimits it in its record and checks its
// shape (scan_number): what breaks the shape is a syntax error (59). The conversion then takes
// the delimited characters apart (split_real, match_word): what passes the first step but is no
// complete number is a conversion error (64). The second number of a parenthesised pair is only
// checked, never converted, by a shape of its own (pair_number_end).
//
// Shapes, on the character classes below:
//   scan_number      [sign] word-start ... up to a word end                  (a word)
//                    or signs, digits, one point, one exponent letter after a digit, in any
//                    order, with at least one digit and no sign left open, up to a number end,
//                    a '*' (a repeat count) or the record end
//   split_real       [sign] mantissa (digits, at most one point, at least one digit)
//                    [exponent letter [sign digits | digits] | sign digits]
//   match_word       INF, INFINITY or NAN in any letter case
//   pair_number_end  [sign] (a prefix of INFINITY or NAN in any letter case
//                           | digits [. digits] [exponent letter digits])
#pragma once

#include <array>
#include <cstdint>

namespace as136::textio {

// The characters that end a number: space, TAB, ')', '/' and ','.
inline constexpr auto kNumberEnds = [] {
  std::array<bool, 256> ends{};
  for (const char c : {' ', '\t', ')', '/', ','}) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();
inline bool ends_number(char c) { return kNumberEnds[static_cast<unsigned char>(c)]; }

struct NumberScan {
  const char* end = nullptr;  // where the number stops: a terminator, '*' or the record end
  bool syntax_error = false;
  bool repeat = false;        // stopped at a '*': the characters are a repeat count
  bool word = false;
  bool real_like = false;     // has a point or an exponent letter
};

// Delimits and checks the number that starts at p, in a record ending at e.
NumberScan scan_number(const char* p, const char* e);

// The end of the pair's second number that starts at p, or nullptr when there is none.
const char* pair_number_end(const char* p, const char* e);

// A real's text taken apart: sign, mantissa characters (digits and at most one point) and the
// value of the exponent.
struct DecimalText {
  bool negative = false;
  bool plus = false;  // the sign was written as '+'
  const char* mantissa_begin = nullptr;
  const char* mantissa_end = nullptr;
  int64_t exponent = 0;
};

// Splits [p, e) into the parts of a real. Returns false when the text is not one complete real.
bool split_real(const char* p, const char* e, DecimalText& d);

// The words a real item takes: INF, INFINITY, NAN in any letter case.
enum class Word { kNone, kInfinity, kNan };

// The word that [p, e) is, in whole.
Word match_word(const char* p, const char* e);

}  // namespace as136::textio
