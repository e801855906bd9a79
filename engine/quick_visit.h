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
// The rule is written once, over "lanes": one visit at a time (OneVisit) or several side by
// side in a kernel's vector lanes, each lane deciding as the visit on its own would. Lanes
// gives the types of a lane's integers, its decisions (Mask: true, or all bits set, where
// the decision is yes), its single- and its double-precision reals, and three conversions:
// widen (exact, float to double), narrow (double to float, rounded to nearest) and select
// (mask ? a : b, lane by lane). Always inlined, like the distance functions, since every
// kernel's file compiles them with its own instructions.
#pragma once

#include <cstdint>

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

// One visit at a time.
struct OneVisit {
  using Int = int64_t;
  using Mask = bool;
  using Float = float;
  using Double = double;
  [[gnu::always_inline]] static double widen(float v) { return v; }
  [[gnu::always_inline]] static float narrow(double v) { return static_cast<float>(v); }
  // Without a branch: which visits recompute their cost follows no pattern.
  [[gnu::always_inline]] static float select(bool mask, float a, float b) {
    const uint32_t bits = 0u - static_cast<uint32_t>(mask);
    return __builtin_bit_cast(float, (__builtin_bit_cast(uint32_t, a) & bits) |
                                         (__builtin_bit_cast(uint32_t, b) & ~bits));
  }
};

}  // namespace as136::engine
