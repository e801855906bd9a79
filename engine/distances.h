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

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/kmeans.h"

namespace as136::engine {

// Number of clusters one centre lane group holds: the centre lanes are padded to a multiple.
inline constexpr std::size_t kCentreLanes = 4;
// Number of coordinates one group of a wide row holds: wide rows are padded to a multiple.
inline constexpr std::size_t kWideRowLanes = 4;

// The centres in the engine's layouts (Workspace::centre_rows, centre_lanes, wide_rows).
struct Centres {
  const float* rows;     // coordinate j of cluster l at rows[l * n + j]
  const double* lanes;   // coordinate j of cluster l at lanes[j * stride + l]
  std::size_t stride;    // a multiple of kCentreLanes
  const double* wide;    // coordinate j of cluster l at wide[l * wide_columns + j]
  std::size_t wide_columns;  // n rounded up to a multiple of kWideRowLanes
  const double* const* wide_row_of;  // wide + (l - 1) * wide_columns for cluster number l
  std::size_t n;
};

// The centres of a workspace in every layout.
Centres centres_of(const Workspace& ws);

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

// The candidate clusters of one optimal-transfer step, whose distances all_distances formed.
// The step scans them in increasing order, keeping the cheapest cost `best` so far; cluster l
// replaces it when S(x, l) < best / addition_factor(l), the sum abandoned as soon as a partial
// sum reaches that bound.
struct TransferCandidates {
  const double* distances;       // S(x, l) for every centre lane
  const float* addition_factor;  // per cluster
  const int32_t* live_until;     // per cluster
  std::size_t k;
  std::size_t own, second;       // the point's cluster and second cluster: never candidates
  bool every_cluster;            // the own cluster is live: every other cluster is a candidate
  int32_t step;                  // else cluster l is one while step < live_until[l]
};

// The first candidate l >= from that the scan does not reject from its full sum at once:
// S(x, l) < best / addition_factor(l), or either side NaN (see the top of this file); k when
// there is none. REQUIRES: the point has at least one coordinate.
std::size_t next_candidate(const TransferCandidates& c, std::size_t from, double best);

// Visits of the quick-transfer stage.
//
// A visit of point i (clusters p = IC1(i) and q = IC2(i)) at stage step `step` recomputes the
// removal cost when cluster p changed at or after the point's previous visit, and tests the
// transfer to q unless neither cluster changed since then; a point alone in its cluster is
// never moved, so neither happens. The stamps are those of last_update_step.
struct QuickVisit {
  bool recompute;
  bool test;
};
inline QuickVisit quick_visit(int32_t size_p, int32_t stamp_p, int32_t stamp_q, int64_t step) {
  const bool movable = size_p != 1;
  const bool recompute = movable & (step <= stamp_p);
  const bool test = movable & !((step >= stamp_p) & (step >= stamp_q));
  return {recompute, test};
}

// The removal cost a visit leaves: S(x, p) x removal_factor(p) rounded to single precision
// when recomputed, else the stored one (chosen without a branch: which visits recompute follows
// no pattern).
inline float quick_visit_cost(bool recompute, double to_own, float removal_factor,
                              float stored) {
  const float recomputed = static_cast<float>(to_own * static_cast<double>(removal_factor));
  const uint32_t mask = 0u - static_cast<uint32_t>(recompute);
  return std::bit_cast<float>((std::bit_cast<uint32_t>(recomputed) & mask) |
                              (std::bit_cast<uint32_t>(stored) & ~mask));
}

// The point moves to q when S(x, q) < cost / addition_factor(q), the sum abandoned as soon as
// a partial sum reaches that bound.
inline double quick_visit_bound(float cost, float addition_factor) {
  return static_cast<double>(cost) / static_cast<double>(addition_factor);
}

// What a run of visits reads: the engine's state, unchanged while the run lasts.
struct QuickVisitState {
  const float* points;  // m x n, one point after another
  const int32_t* IC1;
  const int32_t* IC2;
  float* removal_cost;
  const QuickCluster* clusters;  // stamps, sizes and factors, by cluster number (as in IC1)
  Centres centres;
};

// Visits points first, first + 1, ..., first + count - 1 at steps first_step, first_step + 1,
// ..., as long as each keeps its point: stores their removal costs and returns how many. When
// that is v < count, visit v moves its point: nothing is stored for it, and when it recomputes
// its removal cost, S(x, p) is left in *to_own. Each visit decides as the rules do, the sum to
// the second cluster abandoned as soon as a partial sum reaches the bound; kernels decide from
// the full sum where that gives the same answer (see the top of this file).
// REQUIRES: every step fits in an int32_t.
std::size_t plain_quick_visits(const QuickVisitState& s, std::size_t first, std::size_t count,
                               int64_t first_step, double* to_own);

}  // namespace as136::engine
