// Squared distances from one point to the centres, for the engine (engine/kmeans.h).
//
// S(x, l) = sum over j = 0..n-1, in increasing j, of (double(x[j]) - double(C(l, j)))^2, each
// term and each partial sum one IEEE double operation (no fused multiply-add). all_distances
// forms S for every centre lane at once, one lane per cluster, each lane adding its own terms in
// order: the kernels differ only in how many lanes run side by side (portable scalar code, SSE2
// with 2 doubles, AVX2 with 4), never in the value of any sum.
//
// Early abandonment. The rules stop adding terms to a sum as soon as a partial sum is >= a
// bound, and accept the cluster only if all n terms were added without that happening. Here the
// full sum is formed first and compared once: the decision is the same whenever neither the
// full sum nor the bound is NaN. Each term d * d is >= 0 or +inf (never NaN unless d is NaN), and
// adding a non-negative number to a number, rounded to nearest, never gives a smaller number:
// the partial sums never decrease. So some partial sum is >= bound exactly when the last one,
// the full sum, is. A NaN term makes every later partial sum NaN and the full sum NaN; a NaN
// bound makes every comparison false. In both cases below_bound falls back to adding the terms
// one at a time with the test after each, as the rules say. With no coordinates at all no
// partial sum is ever tested, so the cluster is always accepted (with the sum 0).
#pragma once

#include <cmath>
#include <cstddef>

#include "engine/kmeans.h"

namespace as136::engine {

// Number of clusters one centre lane group holds: the centre storage is padded to a multiple.
inline constexpr std::size_t kCentreLanes = 4;

// The centres in the engine's two layouts (Workspace::centre_rows and centre_lanes).
struct Centres {
  const float* rows;   // coordinate j of cluster l at rows[l * n + j]
  const float* lanes;  // coordinate j of cluster l at lanes[j * stride + l]
  std::size_t stride;  // a multiple of kCentreLanes
  std::size_t n;
};

// S(x, l) for every lane l = 0..stride-1 (padding lanes included) into out[l].
void all_distances(const float* x, const Centres& c, double* out);

// S(x, l), in full.
inline double squared_distance(const float* x, const Centres& c, std::size_t l) {
  double sum = 0.0;
  for (std::size_t j = 0; j < c.n; ++j) {
    const double d = static_cast<double>(x[j]) - static_cast<double>(c.rows[l * c.n + j]);
    sum += d * d;
  }
  return sum;
}

// One sum to form: S(x, cluster) into *out.
struct DistanceJob {
  const float* x;
  std::size_t cluster;
  double* out;
};

// Every job's sum in full, several side by side.
void distances_of(const DistanceJob* jobs, std::size_t count, const Centres& c);

// S(x, p) and S(x, q) in full, the two sums side by side.
inline void two_distances(const float* x, const Centres& c, std::size_t p, std::size_t q,
                          double* sp, double* sq) {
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
inline bool squared_distance_below(const float* x, const Centres& c, std::size_t l, double bound,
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
inline bool below_bound(const float* x, const Centres& c, std::size_t l, double bound,
                        double* sum) {
  if (!std::isnan(*sum) && !std::isnan(bound) && c.n != 0) [[likely]] return *sum < bound;
  return squared_distance_below(x, c, l, bound, sum);
}

}  // namespace as136::engine
