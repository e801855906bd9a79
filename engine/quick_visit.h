// One visit of the quick-transfer stage (engine/quick_transfer.h): its rule, written once for
// the stage and for every kernel that makes visits (engine/kernels/).
//
// A visit of point i (clusters p = IC1(i) and q = IC2(i)) at stage step `step`:
// - recomputes the removal cost when cluster p changed at or after the point's previous visit
//   (step <= stamp(p)): S(x, p) x removal_factor(p), rounded to single precision; otherwise it
//   keeps the stored one;
// - tests the transfer to q unless neither cluster changed since then (step >= stamp(p) and
//   step >= stamp(q)): the point moves to q when S(x, q) < cost / addition_factor(q), the sum
//   abandoned as soon as a partial sum reaches that bound (engine/distances.h);
// - does neither for a point alone in its cluster, which is never moved.
// The stamps are those of last_update_step.
//
// Most tested visits keep their point, and most of those are shown to by bounds kept from the
// point's last exact visit (quick_visit_stays below), without forming a sum. Such a visit that
// would recompute its removal cost leaves it pending instead: the cost is formed when it is
// next read, from the cluster as it then stands, which has not changed since (a read of a
// stored cost means that the point's cluster has not changed since the cost was set: the
// visit rule recomputes it at the first visit after every change, and the optimal-transfer
// stage at its first step after one).
//
// The rule is written once, over "lanes": one visit at a time (OneVisit) or several side by
// side in a kernel's vector lanes, each lane deciding as the visit on its own would. Lanes
// gives the types of a lane's integers, its decisions (Mask: true, or all bits set, where
// the decision is yes), its single- and its double-precision reals, and three conversions:
// widen (exact, float to double), narrow (double to float, rounded to nearest) and select
// (mask ? a : b, lane by lane). Always inlined, like the distance functions, since every
// kernel's file compiles them with its own instructions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/workspace.h"

namespace as136::engine {

// What a visit does: recompute its removal cost, test its transfer.
template <class Lanes>
struct QuickVisit {
  typename Lanes::Mask recompute;
  typename Lanes::Mask test;
};

template <class Lanes>
[[gnu::always_inline]] inline QuickVisit<Lanes> quick_visit(typename Lanes::Int size_p,
                                                            typename Lanes::Int stamp_p,
                                                            typename Lanes::Int stamp_q,
                                                            typename Lanes::Int step) {
  using Mask = typename Lanes::Mask;
  const Mask movable = size_p != 1;
  return {static_cast<Mask>(movable & (step <= stamp_p)),
          static_cast<Mask>(movable & ((step < stamp_p) | (step < stamp_q)))};
}

// The removal cost a visit leaves: to_own = S(x, p) x removal_factor(p) rounded to single
// precision where it recomputes, else the stored one.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Float quick_visit_cost(
    typename Lanes::Mask recompute, typename Lanes::Double to_own,
    typename Lanes::Float removal_factor, typename Lanes::Float stored) {
  return Lanes::select(recompute, Lanes::narrow(to_own * Lanes::widen(removal_factor)), stored);
}

// The bound below which S(x, q) moves the point: cost / addition_factor(q).
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Double quick_visit_bound(
    typename Lanes::Float cost, typename Lanes::Float addition_factor) {
  return Lanes::widen(cost) / Lanes::widen(addition_factor);
}

// The margins of the bounds of a stage on points of n coordinates. Every relative rounding
// error of a squared distance (each term and each partial sum one double operation, n terms)
// is below (n + 4) x 2^-53; `sum_error` = (n + 8) x 2^-52 covers it with room.
struct QuickMargins {
  double sqrt_up;    // 1 + sum_error: sqrt(S) x sqrt_up >= the exact distance
  double sqrt_down;  // 1 - sum_error: sqrt(S) x sqrt_down <= the exact distance
  double up;         // 1 + 2^-20 + 4 sum_error: covers the rounding of the removal cost to
                     // single precision (2^-24), of the bound's division and of both sums
  double down;       // 1 - 2^-20 - 4 sum_error
  double tiny;       // 2^-140: an absolute slack for a removal cost rounded to a subnormal float
  double huge;       // 1e37: above it the cost might round to infinity; no decision
};
inline QuickMargins quick_margins(std::size_t n) {
  const double sum_error = (static_cast<double>(n) + 8.0) * 0x1p-52;
  const double slack = 0x1p-20 + 4.0 * sum_error;
  return {1.0 + sum_error, 1.0 - sum_error, 1.0 + slack, 1.0 - slack, 0x1p-140, 1e37};
}

// Whether the bounds of a tested visit show that it keeps its point, from its stored bounds
// (upper, lower: engine/workspace.h, PointBounds) and the drifts of its clusters p and q.
//
// Why a visit so decided decides as the full visit would. Let d_p and d_q be the exact
// Euclidean distances from x to the single-precision centres of p and q. The stored bounds
// satisfy upper + drift(p) >= d_p and lower - drift(q) <= d_q in exact arithmetic (they did
// when the bounds were set, from the computed sums and the margins below, and a centre that
// moves by delta changes a distance to it by at most delta, while its drift grows by at least
// delta). ub = upper + drift(p) and lb = lower - drift(q), computed, are within 2^-53 of
// those exact sums, relatively. The removal cost the rule uses is the single-precision
// rounding of S(x, p) x removal_factor(p), with S(x, p) the computed sum (a stored cost not
// recomputed is that same value: see the top of this file), so it is at most
// d_p^2 x removal_factor x (1 + sum_error) x (1 + 2^-24) (+ 2^-150 where it rounds to a
// subnormal), and the bound cost / addition_factor(q) is within 2^-53 of the quotient; the
// computed S(x, q) is at least d_q^2 x (1 - sum_error). So when lb > 0 and
//   lb^2 x addition_factor(q) x down >= ub^2 x removal_factor(p) x up + tiny,
// each side computed in double precision (a few roundings of 2^-53, far inside the margins),
// the full sum S(x, q) is at least the bound: some partial sum reaches it, and the point
// stays. A NaN or an infinity anywhere fails one of the comparisons: no decision.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Mask quick_visit_stays(
    typename Lanes::Float upper, typename Lanes::Float lower, typename Lanes::Double drift_p,
    typename Lanes::Double drift_q, typename Lanes::Float removal_factor,
    typename Lanes::Float addition_factor, const QuickMargins& margins) {
  using Double = typename Lanes::Double;
  const Double ub = Lanes::widen(upper) + drift_p;
  const Double lb = Lanes::widen(lower) - drift_q;
  const Double removal = ub * ub * Lanes::widen(removal_factor) * Lanes::splat(margins.up) +
                         Lanes::splat(margins.tiny);
  const Double addition = lb * lb * Lanes::widen(addition_factor) * Lanes::splat(margins.down);
  return Lanes::mask((lb > Lanes::splat(0.0)) & (addition >= removal) &
                     (removal < Lanes::splat(margins.huge)));
}

// The stored bounds of a visit that formed S(x, p) = own and S(x, q) = second (or a partial
// sum of it, which is no larger): rounded outwards to single precision, with a relative slack
// of 2^-21 (over the 2^-24 of the rounding and the 2^-53 of the subtraction) and an absolute
// one for values near zero.
[[gnu::always_inline]] inline PointBounds quick_bounds_of(double own, double second,
                                                          double drift_p, double drift_q,
                                                          const QuickMargins& margins) {
  // Beyond the float range, rounding to nearest would give an infinity on the wrong side:
  // such values are held at the largest float of that side instead (NaN stays NaN).
  constexpr double kLargest = 3.4028234663852886e38;
  double upper = __builtin_sqrt(own) * margins.sqrt_up - drift_p;
  upper += __builtin_fabs(upper) * 0x1p-21 + 0x1p-140;
  if (upper < -kLargest) upper = -kLargest;
  double lower = __builtin_sqrt(second) * margins.sqrt_down + drift_q;
  lower -= __builtin_fabs(lower) * 0x1p-21 + 0x1p-140;
  if (lower > kLargest) lower = kLargest;
  return {static_cast<float>(upper), static_cast<float>(lower)};
}

// Adds to a cluster's drift at least the distance its centre moved, given the squared distance
// summed in double precision: the square root, widened by the margin of a sum's rounding, and
// the addition rounded up (the product by 1 + 2^-50 makes up for the at most 2^-53 that each of
// the two roundings can take off). A NaN or infinite move makes the drift NaN or infinite:
// then no bound of the cluster decides anything for the rest of the run.
inline void add_drift(double& drift, double squared_move, const QuickMargins& margins) {
  drift = (drift + __builtin_sqrt(squared_move) * margins.sqrt_up) * (1.0 + 0x1p-50);
}

// One visit at a time.
struct OneVisit {
  using Int = int64_t;
  using Mask = bool;
  using Float = float;
  using Double = double;
  [[gnu::always_inline]] static double widen(float v) { return v; }
  [[gnu::always_inline]] static float narrow(double v) { return static_cast<float>(v); }
  [[gnu::always_inline]] static double splat(double v) { return v; }
  [[gnu::always_inline]] static bool mask(bool v) { return v; }
  // Without a branch: which visits recompute their cost follows no pattern.
  [[gnu::always_inline]] static float select(bool mask, float a, float b) {
    const uint32_t bits = 0u - static_cast<uint32_t>(mask);
    return __builtin_bit_cast(float, (__builtin_bit_cast(uint32_t, a) & bits) |
                                         (__builtin_bit_cast(uint32_t, b) & ~bits));
  }
};

}  // namespace as136::engine
