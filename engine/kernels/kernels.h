// The engine's inner loops, one table per processor target. They sit below the stages
// (engine/optimal_transfer.h, engine/quick_transfer.h), which hand them the arguments
// declared here.
//
// Each target's kernels are in a file of their own, compiled with that target's instructions:
// portable.cc (plain code, for every processor), avx2.cc (x86-64 with AVX2, 4 doubles or 8
// floats a vector) and avx512.cc (x86-64 with AVX-512, 8 doubles or 16 floats a vector; the
// sums of undecided quick-transfer visits AVX2's). A target is kept only where
// bench/kmeans_bench shows that it pays (SSE2, which the compiler already uses for the
// portable code on x86-64, did not: bench/README.md).
// Every table forms the same sums, term by term in the same order, and makes the same
// decisions: the results of a run are the same bits whichever table it uses. A run uses
// best_kernels() unless it is given another table; the tests give each table in turn and
// compare it with portable_kernels().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/distances.h"
#include "engine/quick_visit.h"
#include "engine/workspace.h"

namespace as136::port {
struct ProcessorFeatures;
}  // namespace as136::port

namespace as136::engine {

// The candidate clusters of one optimal-transfer step (engine/optimal_transfer.h), whose
// distances the kernels formed all at once. The step scans them in increasing order, keeping
// the cheapest cost `best` so far; cluster l replaces it when S(x, l) < best /
// addition_factor(l), the sum abandoned as soon as a partial sum reaches that bound.
struct TransferCandidates {
  const double* distances;       // S(x, l) for every centre lane
  const float* addition_factor;  // per cluster
  const int32_t* live_until;     // per cluster
  std::size_t k;
  std::size_t own, second;       // the point's cluster and second cluster: never candidates
  bool every_cluster;            // the own cluster is live: every other cluster is a candidate
  int32_t step;                  // else cluster l is one while step < live_until[l]
};

// What a run of quick-transfer visits (engine/quick_transfer.h) reads: the stage's state,
// unchanged while the run lasts (but for the removal costs, pending flags and bounds it
// stores).
// The per-cluster tables of the bounds (Workspace::quick_stamp and after), by cluster (0-based):
// entries for `clusters` clusters, padded to quick_table_entries(clusters).
struct QuickTables {
  const int32_t* stamp;
  const float* drift;
  const float* own_factor;
  const float* second_factor;
  std::size_t clusters;
};

struct QuickVisitState {
  const float* points;  // m x n, one point after another
  const int32_t* IC1;
  const int32_t* IC2;
  float* removal_cost;
  const QuickCluster* clusters;  // stamps, sizes and factors, by cluster number (as in IC1)
  Centres centres;
  PointBounds* bounds;     // per point (engine/quick_visit.h, quick_visit_stays)
  uint8_t* cost_pending;   // per point: 1 where the removal cost is still to be formed
  const double* drift_base;  // by cluster number (Workspace::drift_base)
  QuickMargins margins;
  QuickTables tables;      // what the bounds read of the clusters (engine/quick_visit.h)
};

struct Kernels {
  const char* name;

  // S(x, l) (engine/distances.h) for every centre lane l = 0..c.stride-1 (padding lanes
  // included) into out[l].
  void (*all_distances)(const float* x, const Centres& c, double* out);

  // The first candidate l >= from that an optimal-transfer scan does not reject from its full
  // sum at once: S(x, l) < best / addition_factor(l), or either side NaN (engine/distances.h);
  // c.k when there is none. REQUIRES: the point has at least one coordinate.
  std::size_t (*next_candidate)(const TransferCandidates& c, std::size_t from, double best);

  // Quick-transfer visits (engine/quick_visit.h) of points first, first + 1, ...,
  // first + count - 1 at steps first_step, first_step + 1, ..., as long as each keeps its
  // point, and returns how many. A visit that tests its transfer and is not decided by its
  // bounds forms both sums and stores its removal cost (formed where it recomputes it or where
  // it was pending) and its bounds, clearing its pending flag; any other visit that would
  // recompute its cost sets its pending flag. When the count returned is v < count, visit v
  // moves its point: nothing is stored for it, and S(x, p) is left in *to_own (the flags of
  // visits after it may have been set: the stage makes those visits again, and each sets or
  // clears its flag again). Each visit decides as the rule says; a kernel decides from the
  // full sum where that gives the same answer (engine/distances.h).
  // REQUIRES: every step fits in an int32_t.
  std::size_t (*plain_quick_visits)(const QuickVisitState& s, std::size_t first,
                                    std::size_t count, int64_t first_step, double* to_own);
};

// A visit of point `point` (clusters p, q: 0-based) that its bounds did not decide, from its
// full sums own = S(x, p) and second = S(x, q): returns true when it moves its point (nothing
// stored); else stores its removal cost and bounds and clears its pending flag.
[[gnu::always_inline]] inline bool quick_visit_from_sums(const QuickVisitState& s,
                                                         std::size_t point, std::size_t p,
                                                         std::size_t q, bool recompute,
                                                         double own, double second) {
  const QuickCluster& own_cluster = s.clusters[p + 1];
  const QuickCluster& second_cluster = s.clusters[q + 1];
  const float cost = quick_visit_cost<OneVisit>(recompute || s.cost_pending[point] != 0, own,
                                                own_cluster.removal_factor,
                                                s.removal_cost[point]);
  const double bound = quick_visit_bound<OneVisit>(cost, second_cluster.addition_factor);
  if (below_bound(s.points + point * s.centres.n, s.centres, q, bound, &second)) return true;
  s.removal_cost[point] = cost;
  s.cost_pending[point] = 0;
  s.bounds[point] = quick_bounds_of(own, second, s.drift_base[p + 1], s.drift_base[q + 1],
                                    s.margins);
  return false;
}

// Plain code: always there.
const Kernels& portable_kernels();

// The fastest table this processor runs, chosen at the first call from what the processor
// supports (port/processor.h); the same table from then on.
const Kernels& best_kernels();

// A target the engine has kernels for, and its table where this processor runs it.
struct KernelTarget {
  const char* name;
  const Kernels* kernels;  // nullptr on a processor without the target's instructions
};

// Every target of the engine, whether this processor runs it or not (AVX2 and AVX-512 are
// listed on every processor, without their tables where there are none): the portable one
// first, the fastest last. best_kernels() is the last one with a table.
std::vector<KernelTarget> kernel_targets();

// The same for a processor with `features` instead of this one: which tables it would run.
std::vector<KernelTarget> kernel_targets(const port::ProcessorFeatures& features);

}  // namespace as136::engine
