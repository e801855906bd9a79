// What the compiler and the target offer, found out at compile time in one place, with a portable
// fallback of the same name for each fast path. What the processor running the program supports
// is asked at run time, in processor.h.
//
//   AS136_HAVE_SSE2_64  1 where SSE2 and its 64-bit moves can be used (x86-64), else 0; defining
//                       AS136_PORTABLE_BYTES forces 0, so tests can build the portable path
//   port::uint128       unsigned 128-bit arithmetic: the compiler's own type where it has one,
//                       else a class (defining AS136_PORTABLE_INT128 forces the class)
//   port::keep_subnormals()  clears the processor's flush-to-zero and denormals-are-zero
//                       modes where it has them; nothing elsewhere
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__SSE2__) && !defined(AS136_PORTABLE_BYTES)
#define AS136_HAVE_SSE2_64 1
#include <emmintrin.h>
#else
#define AS136_HAVE_SSE2_64 0
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE__)
#define AS136_HAVE_MXCSR 1
#include <xmmintrin.h>
#else
#define AS136_HAVE_MXCSR 0
#endif

namespace as136::port {

#if defined(__SIZEOF_INT128__) && !defined(AS136_PORTABLE_INT128)

__extension__ typedef unsigned __int128 uint128;

#else

// Unsigned 128-bit integers with the operations the real formatting uses, modulo 2^128.
class uint128 {
 public:
  constexpr uint128(uint64_t value = 0) : high_(0), low_(value) {}  // NOLINT: as the built-in
  constexpr explicit operator uint64_t() const { return low_; }

  friend constexpr uint128 operator+(uint128 a, uint128 b) {
    uint128 sum(a.low_ + b.low_);
    sum.high_ = a.high_ + b.high_ + (sum.low_ < a.low_ ? 1 : 0);
    return sum;
  }
  friend constexpr uint128 operator-(uint128 a, uint128 b) {
    uint128 difference(a.low_ - b.low_);
    difference.high_ = a.high_ - b.high_ - (a.low_ < b.low_ ? 1 : 0);
    return difference;
  }
  friend constexpr uint128 operator*(uint128 a, uint128 b) {
    uint128 product = multiply_words(a.low_, b.low_);
    product.high_ += a.high_ * b.low_ + a.low_ * b.high_;
    return product;
  }
  friend constexpr uint128 operator<<(uint128 a, int shift) {
    if (shift == 0) return a;
    uint128 r;
    if (shift >= 64) {
      r.high_ = a.low_ << (shift - 64);
    } else {
      r.high_ = (a.high_ << shift) | (a.low_ >> (64 - shift));
      r.low_ = a.low_ << shift;
    }
    return r;
  }
  friend constexpr uint128 operator>>(uint128 a, int shift) {
    if (shift == 0) return a;
    uint128 r;
    if (shift >= 64) {
      r.low_ = a.high_ >> (shift - 64);
    } else {
      r.low_ = (a.low_ >> shift) | (a.high_ << (64 - shift));
      r.high_ = a.high_ >> shift;
    }
    return r;
  }
  constexpr uint128& operator<<=(int shift) { return *this = *this << shift; }
  friend constexpr bool operator==(uint128 a, uint128 b) = default;
  friend constexpr bool operator<(uint128 a, uint128 b) {
    return a.high_ != b.high_ ? a.high_ < b.high_ : a.low_ < b.low_;
  }
  friend constexpr bool operator>(uint128 a, uint128 b) { return b < a; }
  friend constexpr bool operator<=(uint128 a, uint128 b) { return !(b < a); }
  friend constexpr bool operator>=(uint128 a, uint128 b) { return !(a < b); }
  friend constexpr uint128 operator/(uint128 a, uint128 b) { return divide(a, b, nullptr); }
  friend constexpr uint128 operator%(uint128 a, uint128 b) {
    uint128 remainder;
    divide(a, b, &remainder);
    return remainder;
  }

 private:
  // The full product of two 64-bit words, from their 32-bit halves.
  static constexpr uint128 multiply_words(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    uint128 r((middle << 32) | (p00 & 0xFFFFFFFFu));
    r.high_ = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    return r;
  }
  // Long division, a bit at a time. REQUIRES: b != 0.
  static constexpr uint128 divide(uint128 a, uint128 b, uint128* remainder) {
    uint128 quotient;
    uint128 rest;
    for (int bit = 127; bit >= 0; --bit) {
      rest = rest << 1;
      rest.low_ |= static_cast<uint64_t>((a >> bit).low_ & 1);
      if (!(rest < b)) {
        rest = rest - b;
        quotient = quotient + (uint128(1) << bit);
      }
    }
    if (remainder != nullptr) *remainder = rest;
    return quotient;
  }

  uint64_t high_;
  uint64_t low_;
};

#endif

inline void keep_subnormals() {
#if AS136_HAVE_MXCSR
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6) would replace subnormals by zeros.
  constexpr unsigned kFlushToZero = 1u << 15;
  constexpr unsigned kDenormalsAreZero = 1u << 6;
  _mm_setcsr(_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero));
#endif
}

}  // namespace as136::port
