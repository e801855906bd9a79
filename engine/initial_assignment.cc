#include "engine/initial_assignment.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "port/second_thread.h"

namespace as136::engine {

using std::size_t;

namespace {

// Work below this many coordinate differences (m * k * n) is not worth a second thread: starting
// and joining one costs about what a few hundred thousand of them do.
constexpr size_t kSplitFromTerms = size_t{1} << 22;

// Points [begin, end) to their nearest and second-nearest centres, with `d` as scratch for one
// distance per centre lane.
void assign_points(Workspace& ws, const float* points, const Kernels& kernels,
                   const Centres& centres, size_t begin, size_t end, double* d) {
  const size_t n = centres.n;
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  for (size_t i = begin; i < end; ++i) {
    const float* x = points + i * n;
    kernels.all_distances(x, centres, d);
    const float d1 = static_cast<float>(d[0]);
    const float d2 = static_cast<float>(d[1]);
    int32_t nearest = 1;
    int32_t second_nearest = 2;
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

}  // namespace

void initial_assignment(Workspace& ws, const float* points, const Kernels& kernels) {
  const size_t m = static_cast<size_t>(std::max(ws.m(), 0));
  const size_t n = static_cast<size_t>(std::max(ws.n(), 0));
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  ws.refresh_copies();
  const Centres centres = centres_of(ws);
  // Each point's two clusters depend on the centres alone: the second half of the points may go
  // to a second thread, which writes their IC1 and IC2 and nothing else.
  const size_t half = m / 2;
  if (m * k * std::max<size_t>(n, 1) >= kSplitFromTerms) {
    std::vector<double> scratch(ws.distances.size());
    auto second_half = [&] {
      assign_points(ws, points, kernels, centres, half, m, scratch.data());
    };
    port::SecondThread helper;
    if (helper.start(second_half)) {
      assign_points(ws, points, kernels, centres, 0, half, ws.distances.data());
      helper.join();
      return;
    }
  }
  assign_points(ws, points, kernels, centres, 0, m, ws.distances.data());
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
