// The optimal-transfer stage of the Hartigan-Wong method (engine/kmeans.h): one pass over the
// points, each moved to the cluster that lowers the within-cluster sum of squares the most,
// among the clusters of the live set.
#pragma once

#include <cstdint>

#include "engine/kernels/kernels.h"
#include "engine/workspace.h"

namespace as136::engine {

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

}  // namespace as136::engine
