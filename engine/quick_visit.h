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
// the decision is yes), its single- and its double-precision reals, and the conversions:
// widen (exact, float to double), narrow (double to float, rounded to nearest), select
// (mask ? a : b, lane by lane), splat_float (a float in every lane) and mask_float (the
// result of comparing floats as a Mask). Always inlined, like the distance functions, since
// every kernel's file compiles them with its own instructions.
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

// `movable`: the point's cluster has more than one point.
template <class Lanes>
[[gnu::always_inline]] inline QuickVisit<Lanes> quick_visit(typename Lanes::Mask movable,
                                                            typename Lanes::Int stamp_p,
                                                            typename Lanes::Int stamp_q,
                                                            typename Lanes::Int step) {
  using Mask = typename Lanes::Mask;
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

// The margins of the bounds of a stage on points of n coordinates, from the relative error of
// a squared distance, sum_error = squared_distance_error(n) (engine/workspace.h).
struct QuickMargins {
  double sqrt_up;       // 1 + sum_error: sqrt(S) x sqrt_up >= the exact distance
  double sqrt_down;     // 1 - sum_error: sqrt(S) x sqrt_down <= the exact distance
  double own_scale;     // (1 + sum_error)(1 + 2^-23): a removal cost formed from S(x, p), with
                        // its roundings (the product, and single precision: 2^-24), over the
                        // exact squared distance and removal factor
  double second_scale;  // (1 - sum_error)(1 - 2^-51): S(x, q) and the bound's division, under
                        // the exact squared distance
};
inline QuickMargins quick_margins(std::size_t n) {
  const double sum_error = squared_distance_error(n);
  return {1.0 + sum_error, 1.0 - sum_error, (1.0 + sum_error) * (1.0 + 0x1p-23),
          (1.0 - sum_error) * (1.0 - 0x1p-51)};
}

// The nearest floats at least and at most v (NaN stays NaN).
inline float float_at_least(double v) {
  float f = static_cast<float>(v);
  if (f < v) f = __builtin_nextafterf(f, __builtin_inff());
  return f;
}
inline float float_at_most(double v) {
  float f = static_cast<float>(v);
  if (f > v) f = __builtin_nextafterf(f, -__builtin_inff());
  return f;
}

// What the bounds of a visit read of its clusters, in single precision: per cluster its drift
// rounded up, and factors that carry the removal and addition factors, and every rounding
// between the exact distances and the rule's comparison, into the comparison of two distances.
// own_factor >= sqrt(removal_factor x own_scale) x (1 + 2^-20), NaN for a cluster of one point
// (whose point is never tested); second_factor <= sqrt(addition_factor x second_scale) x
// (1 - 2^-20). The 2^-20 covers the single-precision evaluation of quick_visit_stays below
// (seven roundings of 2^-24 at most) and the double roundings of the square roots.
struct QuickTableEntry {
  float drift;
  float own_factor;
  float second_factor;
};
inline QuickTableEntry quick_table_entry(int32_t size, float removal_factor,
                                         float addition_factor, double drift,
                                         const QuickMargins& margins) {
  const float own =
      size == 1 ? __builtin_nanf("")
                : float_at_least(__builtin_sqrt(static_cast<double>(removal_factor) *
                                                margins.own_scale) *
                                 (1.0 + 0x1p-20));
  const float second = float_at_most(
      __builtin_sqrt(static_cast<double>(addition_factor) * margins.second_scale) *
      (1.0 - 0x1p-20));
  return {float_at_least(drift), own, second};
}

// An absolute slack (of the comparison of distances) for values near zero, where the
// roundings are absolute (subnormal results), and the largest removal distance compared:
// beyond it the removal cost might round to infinity in single precision.
inline constexpr float kQuickTiny = 0x1p-73f;
inline constexpr float kQuickHuge = 1e18f;

// Whether the bounds of a tested visit show that it keeps its point, from its stored bounds
// (upper, lower: engine/workspace.h, PointBounds) and the table entries of its clusters p and
// q (drift_p, drift_q, own_factor of p, second_factor of q), every operation in single
// precision:
//   (lower - drift_q) x second_factor >= (upper + drift_p) x own_factor + kQuickTiny,
//   the right side below kQuickHuge.
//
// Why a visit so decided decides as the full visit would. Let d_p and d_q be the exact
// Euclidean distances from x to the single-precision centres of p and q, D_p and D_q the
// clusters' reaches now in double precision (Workspace::drift). The stored bounds were set at
// some moment t1 from the computed sums and the margins, with the clusters' bases then: upper
// is at least the distance to p then less base_p(t1), and lower at most the distance to q then
// plus base_q(t1) (quick_bounds_of). A centre that has moved by delta since changes a
// distance to it by at most delta, and delta <= D - base(t1) (Workspace::drift); so
// upper + D_p >= d_p and lower - D_q <= d_q in exact arithmetic. The table's drifts are at
// least D_p, D_q.
// ub = upper + drift_p is then the rounding of a sum >= d_p >= 0, and lb = lower - drift_q of
// one <= d_q, each within 2^-24 of it relatively (or 2^-150 absolutely); the products and the
// sum add three such roundings. So the comparison, where it holds, gives
//   d_q x a >= d_p x b + 2^-74, a = sqrt(addition_factor x second_scale),
//                                b = sqrt(removal_factor x own_scale),
// and, squared, d_q^2 x addition_factor x second_scale >= d_p^2 x removal_factor x own_scale
// + 2^-148. The removal cost the rule uses is the single-precision rounding of S(x, p) x
// removal_factor (a stored cost not recomputed is that same value: see the top of this file),
// at most d_p^2 x removal_factor x own_scale + 2^-149 (no overflow, as the right side is below
// kQuickHuge), the bound cost / addition_factor(q) is within 2^-53 of the quotient, and the
// computed S(x, q) is at least d_q^2 x (1 - sum_error): the full sum S(x, q) is at least the
// bound, some partial sum reaches it, and the point stays. A NaN or an infinity anywhere
// fails one of the comparisons: no decision.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Mask quick_visit_stays(
    typename Lanes::Float upper, typename Lanes::Float lower, typename Lanes::Float drift_p,
    typename Lanes::Float drift_q, typename Lanes::Float own_factor,
    typename Lanes::Float second_factor) {
  using Float = typename Lanes::Float;
  const Float ub = upper + drift_p;
  const Float lb = lower - drift_q;
  const Float removal = ub * own_factor + Lanes::splat_float(kQuickTiny);
  const Float addition = lb * second_factor;
  return Lanes::mask_float((addition >= removal) & (removal < Lanes::splat_float(kQuickHuge)));
}

// The stored bounds of a visit that formed S(x, p) = own and S(x, q) = second (or a partial
// sum of it, which is no larger), given the bases of p and q now (Workspace::drift_base):
// sqrt(own) less base_p rounded up, sqrt(second) plus base_q rounded down, each to single
// precision, with a relative slack of 2^-21 (over the 2^-24 of the rounding and the 2^-53 of
// the subtraction) and an absolute one for values near zero.
[[gnu::always_inline]] inline PointBounds quick_bounds_of(double own, double second,
                                                          double base_p, double base_q,
                                                          const QuickMargins& margins) {
  // Beyond the float range, rounding to nearest would give an infinity on the wrong side:
  // such values are held at the largest float of that side instead (NaN stays NaN).
  constexpr double kLargest = 3.4028234663852886e38;
  double upper = __builtin_sqrt(own) * margins.sqrt_up - base_p;
  upper += __builtin_fabs(upper) * 0x1p-21 + 0x1p-140;
  if (upper < -kLargest) upper = -kLargest;
  double lower = __builtin_sqrt(second) * margins.sqrt_down + base_q;
  lower -= __builtin_fabs(lower) * 0x1p-21 + 0x1p-140;
  if (lower > kLargest) lower = kLargest;
  return {static_cast<float>(upper), static_cast<float>(lower)};
}

// Visits side by side in the lanes of vectors of the compiler's (its vector extensions):
// IntVector holds the lanes' integers and decisions, FloatVector their floats, as many of each.
template <class IntVector, class FloatVector>
struct VectorLanes {
  using Int = IntVector;
  using Mask = IntVector;
  using Float = FloatVector;
  [[gnu::always_inline]] static FloatVector splat_float(float v) {
    FloatVector lanes;
    for (std::size_t lane = 0; lane < sizeof(FloatVector) / sizeof(float); ++lane) lanes[lane] = v;
    return lanes;
  }
  template <class Compared>
  [[gnu::always_inline]] static IntVector mask_float(Compared v) {
    return reinterpret_cast<IntVector>(v);
  }
};

// One visit at a time.
struct OneVisit {
  using Int = int64_t;
  using Mask = bool;
  using Float = float;
  using Double = double;
  [[gnu::always_inline]] static double widen(float v) { return v; }
  [[gnu::always_inline]] static float narrow(double v) { return static_cast<float>(v); }
  [[gnu::always_inline]] static float splat_float(float v) { return v; }
  [[gnu::always_inline]] static bool mask_float(bool v) { return v; }
  // Without a branch: which visits recompute their cost follows no pattern.
  [[gnu::always_inline]] static float select(bool mask, float a, float b) {
    const uint32_t bits = 0u - static_cast<uint32_t>(mask);
    return __builtin_bit_cast(float, (__builtin_bit_cast(uint32_t, a) & bits) |
                                         (__builtin_bit_cast(uint32_t, b) & ~bits));
  }
};

}  // namespace as136::engine
