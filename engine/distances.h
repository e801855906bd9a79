// Squared distances from one point to the centres, as every stage and kernel forms them.
//
// S(x, l) = sum over j = 0..n-1, in increasing j, of (double(x[j]) - double(C(l, j)))^2, each
// term and each partial sum one IEEE double operation (no fused multiply-add). A kernel may
// form several such sums side by side (engine/kernels/kernels.h), each adding its own terms in
// order: never the value of any sum differs.
//
// Early abandonment. The rules stop adding terms to a sum as soon as a partial sum is >= a
// bound, and accept the cluster only if all n terms were added without that happening. A kernel
// may form the full sum first and compare it once: the decision is the same whenever neither
// the full sum nor the bound is NaN. Each term d * d is >= 0 or +inf (never NaN unless d is
// NaN), and adding a non-negative number to a number, rounded to nearest, never gives a smaller
// number: the partial sums never decrease. So some partial sum is >= bound exactly when the last
// one, the full sum, is. A NaN term makes every later partial sum NaN and the full sum NaN; a
// NaN bound makes every comparison false. In both cases below_bound falls back to adding the
// terms one at a time with the test after each, as the rules say. With no coordinates at all no
// partial sum is ever tested, so the cluster is always accepted (with the sum 0).
//
// The functions here are compiled into every kernel's file, each with its own instruction set:
// they are always inlined, so that no out-of-line copy (made with the instructions of whichever
// file the linker took it from) is ever called.
#pragma once

#include <cstddef>

#include "engine/workspace.h"

namespace as136::engine {

// The centres of a workspace in every layout (Workspace::centre_rows, centre_lanes, wide_rows).
struct Centres {
  const float* rows;     // coordinate j of cluster l at rows[l * n + j]
  const double* lanes;   // coordinate j of cluster l at lanes[j * stride + l]
  std::size_t stride;    // a multiple of kCentreLanes
  const double* wide;    // coordinate j of cluster l at wide[l * wide_columns + j]
  std::size_t wide_columns;  // n rounded up to a multiple of kWideRowLanes
  const double* const* wide_row_of;  // wide + (l - 1) * wide_columns for cluster number l
  std::size_t n;
};
Centres centres_of(const Workspace& ws);

// S(x, l), in full.
[[gnu::always_inline]] inline double squared_distance(const float* x, const Centres& c,
                                                       std::size_t l) {
  double sum = 0.0;
  for (std::size_t j = 0; j < c.n; ++j) {
    const double d = static_cast<double>(x[j]) - static_cast<double>(c.rows[l * c.n + j]);
    sum += d * d;
  }
  return sum;
}

// S(x, p) and S(x, q) in full, the two sums side by side.
[[gnu::always_inline]] inline void two_distances(const float* x, const Centres& c,
                                                 std::size_t p, std::size_t q, double* sp,
                                                 double* sq) {
  double a = 0.0, b = 0.0;
  for (std::size_t j = 0; j < c.n; ++j) {
    const double v = x[j];
    const double dp = v - static_cast<double>(c.rows[p * c.n + j]);
    const double dq = v - static_cast<double>(c.rows[q * c.n + j]);
    a += dp * dp;
    b += dq * dq;
  }
  *sp = a;
  *sq = b;
}

// S(x, l) term by term, abandoned as soon as a partial sum is >= bound (tested after every
// term). Returns true, with the full sum in *sum, when all n terms were added without that
// happening. With a NaN bound or a NaN partial sum the test fails and the sum goes on.
[[gnu::always_inline]] inline bool squared_distance_below(const float* x, const Centres& c,
                                                          std::size_t l, double bound,
                                                          double* sum) {
  double partial = 0.0;
  for (std::size_t j = 0; j < c.n; ++j) {
    const double d = static_cast<double>(x[j]) - static_cast<double>(c.rows[l * c.n + j]);
    partial += d * d;
    if (partial >= bound) return false;
  }
  *sum = partial;
  return true;
}

// The decision of squared_distance_below from the full sum S(x, l), given in *sum (see the
// argument at the top of this file). Returns true when the cluster is accepted; *sum is then
// the sum to use.
[[gnu::always_inline]] inline bool below_bound(const float* x, const Centres& c, std::size_t l,
                                               double bound, double* sum) {
  if (!__builtin_isnan(*sum) && !__builtin_isnan(bound) && c.n != 0) [[likely]] {
    return *sum < bound;
  }
  return squared_distance_below(x, c, l, bound, sum);
}

}  // namespace as136::engine
