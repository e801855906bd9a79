/*
 * Seeds a run in two steps that share the workspace: a scan over the starting centres fills IC1
 * and IC2, then the clusters are built from IC1. The second step must follow the first and
 * replaces the starting centres with means. It fails when the assignment left a cluster without
 * points.
 */
#include "engine/initial_assignment.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"

namespace as136::engine {

using std::size_t;

void initial_assignment(Workspace& ws, const float* points, const Kernels& kernels) {
  const size_t m = static_cast<size_t>(std::max(ws.m(), 0));
  const size_t n = static_cast<size_t>(std::max(ws.n(), 0));
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  double* const d = ws.distances.data();
  ws.refresh_copies();
  const Centres centres = centres_of(ws);
  for (size_t i = 0; i < m; ++i) {
    const float* x = points + i * n;
    kernels.all_distances(x, centres, d);
    const float d1 = static_cast<float>(d[0]);
    const float d2 = static_cast<float>(d[1]);
    int32_t nearest = 1;
    int32_t second_nearest = 2;
    // Held as rounded floats widened to double, while later sums are compared unrounded.
    double best = d1;
    double second = d2;
    if (d2 < d1) {
      nearest = 2;
      second_nearest = 1;
      best = d2;
      second = d1;
    }
    for (size_t l = 2; l < k; ++l) {
      double sum = d[l];
      // With best 4 and second 9, a sum of 3 at l = 2 makes cluster 3 nearest and second 4; 5
      // replaces only the second; 9 is skipped.
      if (!below_bound(x, centres, l, second, &sum)) continue;
      if (sum < best) {
        second = best;
        second_nearest = nearest;
        best = sum;
        nearest = static_cast<int32_t>(l + 1);
      } else {
        second = sum;
        second_nearest = static_cast<int32_t>(l + 1);
      }
    }
    ws.IC1[i] = nearest;
    ws.IC2[i] = second_nearest;
  }
}

bool set_up_clusters(Workspace& ws, const float* points) {
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  // Sizes and single-precision coordinate sums, then means and factors cluster by cluster.
  sum_centres(ws, points);
  for (size_t l = 0; l < k; ++l) {
    // Tested before divide_centre, which would have no points to average.
    if (ws.NC[l] == 0) return false;
    divide_centre(ws, l);
    const double a = ws.NC[l];
    ws.addition_factor[l] = addition_factor_of(a);
    ws.removal_factor[l] = removal_factor_of(a);
    ws.updated_in_quick[l] = 1;
    ws.last_update_step[l] = -1;
  }
  return true;
}

}  // namespace as136::engine
