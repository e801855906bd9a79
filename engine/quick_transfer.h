// The quick-transfer stage of the Hartigan-Wong method (engine/kmeans.h), and the rule of its
// visits, written once for the stage and for every kernel that makes visits
// (engine/kernels/kernels.h).
//
// The stage sweeps the points in order, again and again, each visit trying to move its point
// to its second cluster, until m consecutive visits move nothing. Most visits move nothing:
// the kernels make them a run at a time; the stage makes the visit that moves its point.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/distances.h"
#include "engine/workspace.h"

namespace as136::engine {

struct Kernels;

// A quick-transfer stage that has not settled after this many visits per point gives up: a
// last guard against an endless exchange of points through rounding. Ordinary data settle in a
// few dozen sweeps (the longest stages seen are a few hundred).
inline constexpr int64_t kQuickVisitsPerPoint = 10000;

// How a quick-transfer stage ended.
enum class QuickTransferEnd : uint8_t {
  kSettled,            // m consecutive visits made no transfer
  kNonFiniteTransfer,  // a visit would have moved its point on a bound (the removal cost over
                       // the second cluster's addition factor) that is infinite or NaN, or on a
                       // NaN distance: the point stays and the stage ends at that visit
  kEndlessTransfers,   // kQuickVisitsPerPoint * m visits without settling
  kInterrupted,        // ws.interrupt_poll said so after a sweep
};

// The quick-transfer stage: sweeps the points against their second clusters until m
// consecutive visits make no transfer, or one of the other ends above. A move decided by an
// infinity or a NaN is no improvement: on such data transfers would otherwise go on forever.
// A transfer at visit s stores s + m in last_update_step of both clusters and sets their
// updated_in_quick entries to 1; it also sets steps_without_transfer (the count the
// optimal-transfer stage keeps) to 0. Should such stamps outgrow stamp_limit, every
// last_update_step entry is shifted down between two sweeps by the same amount (entries older
// than the current sweep become 0), which leaves every comparison unchanged. (stamp_limit is
// a parameter only so that tests can make the shift happen on small data.) The visits run on
// `kernels`; every table gives the same bits.
// REQUIRES: as optimal_transfer (engine/optimal_transfer.h), plus every updated_in_quick
// entry 0; stamp_limit >= 2 * m.
QuickTransferEnd quick_transfer(Workspace& ws, const float* points,
                                int32_t& steps_without_transfer, const Kernels& kernels,
                                int64_t stamp_limit = INT32_MAX);

// ---- One visit ------------------------------------------------------------------------------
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

// What a run of visits reads: the stage's state, unchanged while the run lasts (but for the
// removal costs it stores).
struct QuickVisitState {
  const float* points;  // m x n, one point after another
  const int32_t* IC1;
  const int32_t* IC2;
  float* removal_cost;
  const QuickCluster* clusters;  // stamps, sizes and factors, by cluster number (as in IC1)
  Centres centres;
};

}  // namespace as136::engine
