#include "engine/optimal_transfer.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/quick_visit.h"

namespace as136::engine {

using std::size_t;

void optimal_transfer(Workspace& ws, const float* points, int32_t& steps_without_transfer,
                      const Kernels& kernels) {
  const int32_t m = ws.m();
  assert(m <= kMaxPoints);
  const size_t mm = static_cast<size_t>(std::max(m, 0));
  const size_t n = static_cast<size_t>(std::max(ws.n(), 0));
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  const Centres centres = centres_of(ws);
  int32_t* const IC1 = ws.IC1.data();
  int32_t* const IC2 = ws.IC2.data();
  int32_t* const NC = ws.NC.data();
  int32_t* const live_until = ws.live_until.data();
  int32_t* const last_update_step = ws.last_update_step.data();
  const float* const addition_factor = ws.addition_factor.data();
  const float* const removal_factor = ws.removal_factor.data();
  double* const d = ws.distances.data();
  PointBounds* const bounds = ws.quick_bounds.data();
  uint8_t* const cost_pending = ws.cost_pending.data();
  const double* const drift_base = ws.drift_base.data();
  const QuickMargins margins = quick_margins(n);

  ws.refresh_copies();
  // The drifts are anchored afresh at the pass's start, and then every so many steps, at the
  // first transfer after (Workspace::drift; between transfers the centres stand still).
  const size_t anchor_every = static_cast<size_t>(ws.drift_anchor_interval());
  ws.anchor_drifts();
  size_t next_anchor = anchor_every;

  // Step 1: a cluster that the last quick-transfer stage changed is live for the whole pass.
  for (size_t l = 0; l < k; ++l) {
    if (ws.updated_in_quick[l] == 1) live_until[l] = static_cast<int32_t>(int64_t{m} + 1);
  }

  // Step 2: each point in turn. Cluster l is live for point `step` while step < live_until[l].
  for (size_t i = 0; i < mm; ++i) {
    const int32_t step = static_cast<int32_t>(i + 1);
    steps_without_transfer += 1;
    const size_t p = static_cast<size_t>(IC1[i] - 1);
    const size_t q0 = static_cast<size_t>(IC2[i] - 1);

    // The only point of a cluster is never moved.
    if (NC[p] != 1) {
      const float* x = points + i * n;
      const bool own_cluster_live = step < live_until[p];
      // The candidates besides q0: every other cluster when the point's own cluster is live,
      // else the live ones. Their distances are formed all at once when there are several,
      // one by one otherwise; the sums are the same either way.
      size_t candidates = k - 2;
      if (!own_cluster_live) {
        candidates = 0;
        for (size_t l = 0; l < k; ++l) candidates += step < live_until[l];
      }
      const bool all_at_once = candidates >= 2;
      const bool recompute = last_update_step[p] != 0;
      // A cost that the quick-transfer stage left pending is formed here, where the rules read
      // it: the point's cluster has not changed since (engine/quick_visit.h).
      const bool pending = !recompute && cost_pending[i] != 0;
      cost_pending[i] = 0;
      if (all_at_once) {
        kernels.all_distances(x, centres, d);
      } else if (recompute || pending) {
        two_distances(x, centres, p, q0, &d[p], &d[q0]);
      } else {
        d[q0] = squared_distance(x, centres, q0);
      }

      // Removal cost D: recomputed if the point's cluster has changed in this pass (or, in the
      // first pass, not yet); otherwise the stored value is still up to date (once formed).
      double removal;
      if (recompute) {
        removal = d[p] * static_cast<double>(removal_factor[p]);
        ws.removal_cost[i] = static_cast<float>(removal);
      } else {
        if (pending) {
          ws.removal_cost[i] = static_cast<float>(d[p] * static_cast<double>(removal_factor[p]));
        }
        removal = ws.removal_cost[i];
      }

      // The second cluster is the first candidate, live or not; a later candidate replaces it
      // only at a strictly lower cost.
      size_t q = q0;
      double best = d[q0] * static_cast<double>(addition_factor[q0]);
      if (all_at_once && n != 0) {
        // The full sums reject most candidates at once; the scan stops only at the others.
        const TransferCandidates candidates_of_step{d, addition_factor, live_until, k, p, q0,
                                                    own_cluster_live, step};
        for (size_t l = kernels.next_candidate(candidates_of_step, 0, best); l < k;
             l = kernels.next_candidate(candidates_of_step, l + 1, best)) {
          double sum = d[l];
          if (below_bound(x, centres, l, best / static_cast<double>(addition_factor[l]),
                          &sum)) {
            best = sum * static_cast<double>(addition_factor[l]);
            q = l;
          }
        }
      } else {
        for (size_t l = 0; l < k; ++l) {
          if (l == p || l == q0) continue;
          if (!own_cluster_live && step >= live_until[l]) continue;
          // Term by term: the sums were not formed, or there are no terms to form.
          const double bound = best / static_cast<double>(addition_factor[l]);
          double sum = 0.0;
          if (squared_distance_below(x, centres, l, bound, &sum)) {
            best = sum * static_cast<double>(addition_factor[l]);
            q = l;
          }
        }
      }

      if (best < removal) {
        // Step 3: transfer. Both clusters are live for the rest of this pass.
        steps_without_transfer = 0;
        if (i >= next_anchor) {
          ws.anchor_drifts();
          next_anchor = i + anchor_every;
        }
        const int32_t live_bound = static_cast<int32_t>(int64_t{m} + step);
        live_until[p] = live_bound;
        live_until[q] = live_bound;
        last_update_step[p] = step;
        last_update_step[q] = step;
        transfer_point(ws, x, p, q);
        ws.optimal_transfers += 1;
        IC1[i] = static_cast<int32_t>(q + 1);
        IC2[i] = static_cast<int32_t>(p + 1);
        bounds[i] = kNoBounds;
      } else {
        IC2[i] = static_cast<int32_t>(q + 1);
        // The bounds of the quick-transfer stage, from the full sums this step formed to the
        // point's cluster and to its second one, where it formed both.
        const bool formed = (all_at_once || recompute) && (all_at_once || q == q0);
        bounds[i] = formed ? quick_bounds_of(d[p], d[q], drift_base[p + 1],
                                           drift_base[q + 1], margins)
                           : kNoBounds;
      }
    }

    if (steps_without_transfer == m) return;
  }

  // Step 4: end of a complete pass. A cluster last changed at point i' stays live in the next
  // pass for the points before i'. The subtraction saturates rather than wraps: a cluster left
  // unchanged for many passes only keeps going down, and every value below 1 means the same.
  for (size_t l = 0; l < k; ++l) {
    ws.updated_in_quick[l] = 0;
    live_until[l] = static_cast<int32_t>(std::max<int64_t>(
        int64_t{live_until[l]} - m, std::numeric_limits<int32_t>::min()));
  }
}

}  // namespace as136::engine
