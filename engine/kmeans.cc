#include "engine/kmeans.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "engine/final_clusters.h"
#include "engine/initial_assignment.h"
#include "engine/kernels/kernels.h"
#include "engine/optimal_transfer.h"
#include "engine/quick_transfer.h"

namespace as136::engine {

void kmeans_cluster(Workspace& ws, const float* points, int32_t iter) {
  kmeans_cluster(ws, points, iter, best_kernels());
}

void kmeans_cluster(Workspace& ws, const float* points, int32_t iter, const Kernels& kernels) {
  kmeans_cluster(ws, points, iter, kernels, kQuickVisitsPerPoint);
}

void kmeans_cluster(Workspace& ws, const float* points, int32_t iter, const Kernels& kernels,
                    int64_t quick_visits_per_point) {
  const int32_t m = ws.m(), k = ws.k();
  ws.passes = 0;
  ws.longest_quick_stage = 0;
  ws.passes_finished = 0;
  ws.optimal_transfers = 0;
  ws.quick_transfers = 0;
  // Step 1: nothing to do unless 2 <= k < m.
  if (k <= 1 || k >= m) {
    ws.ifault = 3;
    ws.stop_reason = StopReason::kClusterCount;
    return;
  }
  assert(m <= kMaxPoints);

  // Step 2: every point to its nearest and second-nearest initial centre.
  initial_assignment(ws, points, kernels);

  // Steps 3 and 4: sizes, means and factors of the clusters so formed. An empty cluster ends
  // the run here.
  if (!set_up_clusters(ws, points)) {
    ws.ifault = 1;
    ws.stop_reason = StopReason::kEmptyCluster;
    return;
  }

  // Step 5: alternate the two stages. steps_without_transfer runs on across passes. The
  // bounds of the quick-transfer stage start unknown; from here on the stages keep them.
  ws.forget_bounds();
  std::fill(ws.cost_pending.begin(), ws.cost_pending.end(), 0);
  ws.bounds_kept = true;
  struct KeptUntilReturn {
    Workspace& ws;
    ~KeptUntilReturn() { ws.bounds_kept = false; }
  } kept_until_return{ws};
  ws.ifault = 2;
  ws.stop_reason = StopReason::kIterationLimit;
  int32_t steps_without_transfer = 0;
  for (int32_t pass = 0; pass < iter; ++pass) {
    if (ws.interrupted()) {
      ws.stop_reason = StopReason::kInterrupted;
      return;
    }
    ws.passes += 1;
    optimal_transfer(ws, points, steps_without_transfer, kernels);
    if (steps_without_transfer == m) {
      ws.passes_finished = ws.passes;
      ws.ifault = 0;
      ws.stop_reason = StopReason::kConverged;
      break;
    }
    const QuickTransferEnd end = quick_transfer(ws, points, steps_without_transfer, kernels,
                                                INT32_MAX, quick_visits_per_point);
    if (end == QuickTransferEnd::kInterrupted) {
      ws.stop_reason = StopReason::kInterrupted;
      return;
    }
    ws.passes_finished = ws.passes;
    // A stage that gave up ends the iterations; ifault stays 2.
    if (end == QuickTransferEnd::kNonFiniteTransfer) {
      ws.stop_reason = StopReason::kNonFiniteTransfer;
      break;
    }
    if (end == QuickTransferEnd::kEndlessTransfers) {
      ws.stop_reason = StopReason::kEndlessTransfers;
      break;
    }
    // With two clusters every point's second cluster is the other one, so the quick-transfer
    // stage has already tried every move.
    if (k == 2) {
      ws.ifault = 0;
      ws.stop_reason = StopReason::kConverged;
      break;
    }
    std::fill(ws.last_update_step.begin(), ws.last_update_step.end(), 0);
  }

  // A run that ends after a settled quick-transfer stage (k = 2, or the iteration limit) leaves
  // its removal costs as that stage would have stored them. (After a stage that gave up, the
  // costs it left pending are never formed: no rule reads them any more.)
  if (ws.stop_reason != StopReason::kNonFiniteTransfer &&
      ws.stop_reason != StopReason::kEndlessTransfers) {
    form_pending_costs(ws, points);
  }

  // Step 6: centres and within-cluster sums of squares from the final assignment.
  final_clusters(ws, points);
}

}  // namespace as136::engine
