// The character tests that reading numbers, names and symbols share. Bytes are single-byte
// characters; only the ASCII letters have cases.
#pragma once

namespace as136::textio {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_sign(char c) { return c == '+' || c == '-'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char to_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// The letters that open the exponent of a real: E, D or Q in either case.
constexpr bool is_exponent_letter(char c) {
  const char u = to_upper(c);
  return u == 'E' || u == 'D' || u == 'Q';
}

}  // namespace as136::textio
