// The optimal-transfer stage of the Hartigan-Wong method (engine/kmeans.h): one pass over the
// points, each moved to the cluster that lowers the within-cluster sum of squares the most,
// among the clusters of the live set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/workspace.h"

namespace as136::engine {

struct Kernels;

// One optimal-transfer pass (or its leading part: it returns as soon as steps_without_transfer
// reaches m, skipping the end-of-pass updates of updated_in_quick and live_until).
//
// Step `step` (1..m) visits point i = step - 1, in cluster p = IC1(i); a point alone in its
// cluster is skipped. Cluster l is live for the step while step < live_until(l); a cluster the
// last quick-transfer stage changed (updated_in_quick 1) is live for the whole pass. The
// candidates are every cluster but p when p is live, else the live ones, and always IC2(i);
// scanned in increasing order, the second cluster first, a candidate l replaces the cheapest
// so far, `best`, when S(x, l) x addition_factor(l) < best (decided as S(x, l) <
// best / addition_factor(l), the sum abandoned once it reaches that bound, engine/distances.h).
// The point moves to the cheapest when best < its removal cost (recomputed as S(x, p) x
// removal_factor(p) when p changed in this pass, last_update_step(p) != 0; else the stored
// one); then both clusters get last_update_step = step and live_until = m + step, and
// steps_without_transfer restarts from 0. Otherwise the cheapest becomes IC2(i). The distances
// run on `kernels`; every table gives the same bits.
// REQUIRES: every NC >= 1 with matching factors, IC1(i) != IC2(i), the centres the cluster
// means.
void optimal_transfer(Workspace& ws, const float* points, int32_t& steps_without_transfer,
                      const Kernels& kernels);

// The candidate clusters of one optimal-transfer step, whose distances the kernels formed all
// at once. The step scans them in increasing order, keeping the cheapest cost `best` so far;
// cluster l replaces it when S(x, l) < best / addition_factor(l), the sum abandoned as soon as
// a partial sum reaches that bound.
struct TransferCandidates {
  const double* distances;       // S(x, l) for every centre lane
  const float* addition_factor;  // per cluster
  const int32_t* live_until;     // per cluster
  std::size_t k;
  std::size_t own, second;       // the point's cluster and second cluster: never candidates
  bool every_cluster;            // the own cluster is live: every other cluster is a candidate
  int32_t step;                  // else cluster l is one while step < live_until[l]
};

}  // namespace as136::engine
