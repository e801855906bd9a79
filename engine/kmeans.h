// The Hartigan-Wong k-means method (Applied Statistics algorithm AS 136): the engine's entry.
//
// One Workspace (engine/workspace.h, which also gives the layout of the points and the rule of
// the arithmetic) owns every per-point and per-cluster array of a run; the points stay the
// caller's. Every caller (the run driver, the tests, the benchmarks, an extension module) sets
// the initial centres in a Workspace (engine/round_robin.h makes the program's start) and calls
// kmeans_cluster(workspace, points, iter).
//
// The run's steps, each in a file of its own: the initial assignment and the clusters' set-up
// (engine/initial_assignment.h), the optimal-transfer and quick-transfer stages
// (engine/optimal_transfer.h, engine/quick_transfer.h) and the final centres and sums of
// squares (engine/final_clusters.h). Their inner loops are the kernels of
// engine/kernels/kernels.h, one table per processor target.
#pragma once

#include <cstdint>

#include "engine/workspace.h"

namespace as136::engine {

struct Kernels;

// Divides the m points into k clusters starting from the k centres set in `ws`, allowing at
// most `iter` optimal-transfer passes. The work arrays need no initial contents. ws.ifault:
//   0 converged: m optimal-transfer steps in a row moved no point, or k = 2 after the first
//     quick-transfer stage; IC1, IC2, NC, the centres (means) and wss are final (wss all zero
//     when the workspace leaves the sums of squares out).
//   1 a cluster was empty after the initial assignment: IC1, IC2 and NC of that assignment; the
//     clusters before the empty one hold their means, the empty one zeros, the later ones their
//     undivided coordinate sums; wss untouched.
//   2 iter <= 0, iter passes without convergence, or a quick-transfer stage that gave up (a
//     move decided by a non-finite value, or kQuickVisitsPerPoint * m visits); outputs as for 0.
//   3 k <= 1 or k >= m; nothing else written.
// ws.stop_reason says which; ws.passes counts the optimal-transfer passes made, and
// ws.passes_finished, ws.optimal_transfers and ws.quick_transfers the run's progress. An
// interrupted run leaves ifault and every result unspecified.
// REQUIRES: points holds m * n values laid out as engine/workspace.h says; ws was made for
// this m, n, k.
void kmeans_cluster(Workspace& ws, const float* points, int32_t iter);

// The same on the given kernels instead of the best ones this processor runs: the results are
// the same bits.
void kmeans_cluster(Workspace& ws, const float* points, int32_t iter, const Kernels& kernels);

}  // namespace as136::engine
