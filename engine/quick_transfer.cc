#include "engine/quick_transfer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/quick_visit.h"

namespace as136::engine {

using std::size_t;


void form_pending_costs(Workspace& ws, const float* points) {
  const size_t m = static_cast<size_t>(std::max(ws.m(), 0));
  const size_t n = static_cast<size_t>(std::max(ws.n(), 0));
  const Centres centres = centres_of(ws);
  for (size_t i = 0; i < m; ++i) {
    if (ws.cost_pending[i] == 0) continue;
    ws.cost_pending[i] = 0;
    const size_t p = static_cast<size_t>(ws.IC1[i] - 1);
    if (ws.NC[p] != 1) {
      ws.removal_cost[i] = static_cast<float>(squared_distance(points + i * n, centres, p) *
                                              static_cast<double>(ws.removal_factor[p]));
    }
  }
}

QuickTransferEnd quick_transfer(Workspace& ws, const float* points,
                                int32_t& steps_without_transfer, const Kernels& kernels,
                                int64_t stamp_limit, int64_t visits_per_point) {
  const int32_t m = ws.m();
  if (m <= 0) return QuickTransferEnd::kSettled;
  assert(m <= kMaxPoints && stamp_limit >= 2 * int64_t{m} && stamp_limit <= INT32_MAX &&
         visits_per_point >= 1);
  const size_t mm = static_cast<size_t>(m);
  const size_t n = static_cast<size_t>(std::max(ws.n(), 0));
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  int32_t* const IC1 = ws.IC1.data();
  int32_t* const IC2 = ws.IC2.data();
  int32_t* const last_update_step = ws.last_update_step.data();
  float* const removal_cost = ws.removal_cost.data();
  uint8_t* const cost_pending = ws.cost_pending.data();
  PointBounds* const bounds = ws.quick_bounds.data();
  const double* const drift = ws.drift.data();
  const QuickVisitState state{points,
                              IC1,
                              IC2,
                              removal_cost,
                              ws.quick_clusters.data(),
                              centres_of(ws),
                              bounds,
                              cost_pending,
                              ws.drift_base.data(),
                              quick_margins(n),
                              QuickTables{ws.quick_stamp.data(), ws.quick_drift.data(),
                                          ws.quick_own_factor.data(),
                                          ws.quick_second_factor.data(), k}};
  ws.refresh_copies();
  // Within a run the bounds come from the stages before; a stage on its own starts without.
  if (!ws.bounds_kept) ws.forget_bounds();
  QuickCluster* const quick_clusters = ws.quick_clusters.data();
  // A cluster's copies for the visits: its record, and its entries in the bounds' tables.
  auto refresh_quick_cluster = [&ws, &state, quick_clusters, drift](size_t l) {
    quick_clusters[l + 1] = QuickCluster{ws.last_update_step[l], ws.NC[l],
                                         ws.removal_factor[l], ws.addition_factor[l]};
    const QuickTableEntry entry = quick_table_entry(
        ws.NC[l], ws.removal_factor[l], ws.addition_factor[l], drift[l + 1], state.margins);
    ws.quick_stamp[l] = ws.last_update_step[l];
    ws.quick_drift[l] = entry.drift;
    ws.quick_own_factor[l] = entry.own_factor;
    ws.quick_second_factor[l] = entry.second_factor;
  };
  for (size_t l = 0; l < k; ++l) refresh_quick_cluster(l);

  // Visits are counted in 64 bits. Should rounding ever make two points trade places without
  // end, the stage gives up after this many visits.
  const int64_t give_up_after = visits_per_point * int64_t{m};
  int64_t quick_step = 0;
  int64_t visits_without_transfer = 0;
  // Within a run, the costs left pending are formed where they are read; a stage on its own
  // forms them when it settles (form_pending_costs).
  auto end_stage = [&](QuickTransferEnd end) {
    ws.longest_quick_stage = std::max(ws.longest_quick_stage, quick_step);
    if (end == QuickTransferEnd::kSettled && !ws.bounds_kept) form_pending_costs(ws, points);
    return end;
  };
  // last_update_step holds stamp - stamp_base; the base moves only when stamps would
  // otherwise outgrow stamp_limit.
  int64_t stamp_base = 0;

  // The drifts are anchored afresh every so many visits (Workspace::drift): the bounds set
  // after that are loosened only by how far the centres get from where they stood then.
  const int64_t anchor_every = ws.drift_anchor_interval();
  int64_t next_anchor = 0;

  for (;;) {
    size_t i = 0;
    while (i < mm) {
      if (quick_step >= next_anchor) {
        ws.anchor_drifts();
        next_anchor = quick_step + anchor_every;
      }
      // Most visits move nothing: the kernels make them a run at a time
      // (Kernels::plain_quick_visits), most decided by the points' bounds, the others from the
      // sums each would have formed on its own. The run stops short of the visit that would end
      // or abandon the stage, and of the next anchoring.
      const size_t run = static_cast<size_t>(
          std::min<int64_t>({static_cast<int64_t>(mm - i),
                             int64_t{m} - visits_without_transfer,
                             give_up_after - quick_step, next_anchor - quick_step}));
      double to_own = 0.0;
      const size_t plain =
          kernels.plain_quick_visits(state, i, run, quick_step + 1 - stamp_base, &to_own);
      quick_step += static_cast<int64_t>(plain);
      visits_without_transfer += static_cast<int64_t>(plain);
      i += plain;
      if (plain == run) {
        if (visits_without_transfer == m) return end_stage(QuickTransferEnd::kSettled);
        if (quick_step == give_up_after) return end_stage(QuickTransferEnd::kEndlessTransfers);
        continue;
      }

      // Visit i moves its point from p to q.
      quick_step += 1;
      const size_t p = static_cast<size_t>(IC1[i] - 1);
      const size_t q = static_cast<size_t>(IC2[i] - 1);
      const int64_t step = quick_step - stamp_base;
      const QuickVisit<OneVisit> visit =
          quick_visit<OneVisit>(ws.NC[p] != 1, last_update_step[p], last_update_step[q], step);
      assert(visit.test);
      removal_cost[i] = quick_visit_cost<OneVisit>(visit.recompute || cost_pending[i] != 0,
                                                   to_own, ws.removal_factor[p],
                                                   removal_cost[i]);
      cost_pending[i] = 0;
      // A move on an infinite or NaN bound, or on a NaN distance to q, is decided by no real
      // fall of the sums of squares: the point stays and the stage ends here. Since the point
      // would move, the test added every term of its distance to q; formed again in full, that
      // distance is NaN exactly when the test's sum was.
      const float* const x = points + i * n;
      if (!std::isfinite(quick_visit_bound<OneVisit>(removal_cost[i], ws.addition_factor[q])) ||
          std::isnan(squared_distance(x, state.centres, q))) {
        return end_stage(QuickTransferEnd::kNonFiniteTransfer);
      }
      // Both clusters are stamped with the step up to which the points visited after this one
      // count them as changed.
      visits_without_transfer = 0;
      steps_without_transfer = 0;
      ws.updated_in_quick[p] = 1;
      ws.updated_in_quick[q] = 1;
      const int32_t stamp = static_cast<int32_t>(step + m);
      last_update_step[p] = stamp;
      last_update_step[q] = stamp;
      transfer_point(ws, x, p, q);
      // The point's clusters swap roles: its bounds no longer apply.
      bounds[i] = kNoBounds;
      ws.quick_transfers += 1;
      refresh_quick_cluster(p);
      refresh_quick_cluster(q);
      IC1[i] = static_cast<int32_t>(q + 1);
      IC2[i] = static_cast<int32_t>(p + 1);
      i += 1;
      if (quick_step == give_up_after) return end_stage(QuickTransferEnd::kEndlessTransfers);
    }
    if (ws.interrupted()) return end_stage(QuickTransferEnd::kInterrupted);

    // Before the next sweep: its stamps reach quick_step + 2m. If that would pass the limit,
    // shift every entry down so that the visit just made counts as 0. Entries from before that
    // visit become 0 too: for every later visit they compare exactly as before.
    if (quick_step + 2 * int64_t{m} - stamp_base > stamp_limit) {
      const int64_t shift = quick_step - stamp_base;
      for (size_t l = 0; l < k; ++l) {
        last_update_step[l] =
            static_cast<int32_t>(std::max<int64_t>(int64_t{last_update_step[l]} - shift, 0));
        refresh_quick_cluster(l);
      }
      stamp_base = quick_step;
    }
  }
}

}  // namespace as136::engine
