// The quick-transfer stage of the Hartigan-Wong method (engine/kmeans.h).
//
// The stage sweeps the points in order, again and again, each visit trying to move its point
// to its second cluster, until m consecutive visits move nothing. Each visit follows the rule
// of engine/quick_visit.h. Most visits move nothing: the kernels make them a run at a time
// (engine/kernels/kernels.h), most of them without forming a sum, decided by bounds that each
// point keeps (Workspace::quick_bounds, engine/quick_visit.h); the stage makes the visit that
// moves its point, and keeps the clusters' drifts that loosen the bounds.
#pragma once

#include <cstdint>

#include "engine/kernels/kernels.h"
#include "engine/workspace.h"

namespace as136::engine {

// A quick-transfer stage that has not settled after this many visits per point gives up: a
// last guard against an endless exchange of points through rounding. Ordinary data settle in a
// few dozen sweeps; the longest stages seen, up to 10^7 points, were under 400 (they grow with
// m: bench/README.md).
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
// a parameter only so that tests can make the shift happen on small data.) The stage gives up
// after visits_per_point * m visits (kEndlessTransfers); that too is a parameter only so that
// tests can reach the give-up on ordinary data. The visits run on `kernels`; every table gives
// the same bits.
// REQUIRES: as optimal_transfer (engine/optimal_transfer.h), plus every updated_in_quick
// entry 0; stamp_limit >= 2 * m; visits_per_point >= 1.
// Removal costs that visits left pending (Workspace::cost_pending) are formed by the first
// step that reads them, or by the optimal-transfer step of the point; a stage called on its own
// (outside kmeans_cluster) forms them itself when it settles.
//
// form_pending_costs forms them all, from the clusters as they stand, after a stage that
// settled: its last m visits moved nothing, so no cluster has changed since any point's last
// visit. A point now alone in its cluster keeps its stored cost: the rules never read it (nor
// recompute it) while it is alone, and recompute it at its first visit after its cluster
// gains a point. The costs left pending by a stage that ends otherwise are never read: that
// ends the run.
void form_pending_costs(Workspace& ws, const float* points);

QuickTransferEnd quick_transfer(Workspace& ws, const float* points,
                                int32_t& steps_without_transfer, const Kernels& kernels,
                                int64_t stamp_limit = INT32_MAX,
                                int64_t visits_per_point = kQuickVisitsPerPoint);

}  // namespace as136::engine
