#include "engine/kmeans.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace as136 {
namespace {

using std::size_t;

// The dimensions of one call, as sizes. A negative n counts as no coordinates.
struct Shape {
  size_t m;
  size_t n;
  size_t k;
};

Shape shape_of(int32_t m, int32_t n, int32_t k) {
  return Shape{static_cast<size_t>(std::max(m, 0)), static_cast<size_t>(std::max(n, 0)),
               static_cast<size_t>(std::max(k, 0))};
}

// Squared distance from point i to the centre of cluster l (both 0-based), summed in double
// precision over the coordinates in increasing order.
double squared_distance(const float* points, const float* C, const Shape& s, size_t i, size_t l) {
  double sum = 0.0;
  for (size_t j = 0; j < s.n; ++j) {
    const double d = static_cast<double>(points[matrix_index(i, j, s.m, s.n)]) -
                     static_cast<double>(C[matrix_index(l, j, s.k, s.n)]);
    sum += d * d;
  }
  return sum;
}

// The same sum, abandoned as soon as a partial sum is >= bound (tested after every term).
// Returns true, with the full sum in *sum, when all n terms were added without that happening.
// With a NaN bound or a NaN partial sum the test fails and the sum goes on.
bool squared_distance_below(const float* points, const float* C, const Shape& s, size_t i,
                            size_t l, double bound, double* sum) {
  double partial = 0.0;
  for (size_t j = 0; j < s.n; ++j) {
    const double d = static_cast<double>(points[matrix_index(i, j, s.m, s.n)]) -
                     static_cast<double>(C[matrix_index(l, j, s.k, s.n)]);
    partial += d * d;
    if (partial >= bound) return false;
  }
  *sum = partial;
  return true;
}

// Moves point i from cluster p to cluster q (0-based): both centres are updated at once, then
// the sizes and the factors that depend on them. IC1, IC2 and the step bookkeeping are the
// caller's. REQUIRES: NC[p] >= 2, NC[q] >= 1.
void transfer_point(const float* points, float* C, const Shape& s, int32_t* NC,
                    float* removal_factor, float* addition_factor, size_t i, size_t p, size_t q) {
  assert(NC[p] >= 2 && NC[q] >= 1);
  const double a1 = NC[p];
  const double w = a1 - 1.0;
  const double a2 = NC[q];
  const double t = a2 + 1.0;
  for (size_t j = 0; j < s.n; ++j) {
    const double x = points[matrix_index(i, j, s.m, s.n)];
    float& cp = C[matrix_index(p, j, s.k, s.n)];
    float& cq = C[matrix_index(q, j, s.k, s.n)];
    cp = static_cast<float>((static_cast<double>(cp) * a1 - x) / w);
    cq = static_cast<float>((static_cast<double>(cq) * a2 + x) / t);
  }
  NC[p] -= 1;
  NC[q] += 1;
  addition_factor[p] = static_cast<float>(w / a1);
  removal_factor[p] = w > 1.0 ? static_cast<float>(w / (w - 1.0)) : kBig;
  removal_factor[q] = static_cast<float>(t / a2);
  addition_factor[q] = static_cast<float>(t / (t + 1.0));
}

}  // namespace

void kmeans_cluster(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                    int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                    float* addition_factor, int32_t* last_update_step, float* removal_cost,
                    int32_t* updated_in_quick, int32_t* live_until, int32_t iter, float* wss,
                    int32_t& ifault) {
  // Step 1: nothing to do unless 2 <= k < m.
  if (k <= 1 || k >= m) {
    ifault = 3;
    return;
  }
  assert(m <= kMaxPoints);
  const Shape s = shape_of(m, n, k);

  // Step 2: every point to its nearest and second-nearest initial centre. The first two
  // distances are compared as floats; among equal distances the lower cluster number wins, and
  // a cluster at exactly the second distance leaves the second cluster alone.
  for (size_t i = 0; i < s.m; ++i) {
    const float d1 = static_cast<float>(squared_distance(points, C, s, i, 0));
    const float d2 = static_cast<float>(squared_distance(points, C, s, i, 1));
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
    for (size_t l = 2; l < s.k; ++l) {
      double sum = 0.0;
      if (!squared_distance_below(points, C, s, i, l, second, &sum)) continue;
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
    IC1[i] = nearest;
    IC2[i] = second_nearest;
  }

  // Step 3: sizes and single-precision coordinate sums of the clusters so formed.
  for (size_t l = 0; l < s.k; ++l) {
    NC[l] = 0;
    for (size_t j = 0; j < s.n; ++j) C[matrix_index(l, j, s.k, s.n)] = 0.0f;
  }
  for (size_t i = 0; i < s.m; ++i) {
    const size_t l = static_cast<size_t>(IC1[i] - 1);
    NC[l] += 1;
    for (size_t j = 0; j < s.n; ++j) {
      float& c = C[matrix_index(l, j, s.k, s.n)];
      c = static_cast<float>(static_cast<double>(c) +
                             static_cast<double>(points[matrix_index(i, j, s.m, s.n)]));
    }
  }

  // Step 4: means and factors, cluster by cluster. An empty cluster ends the run here, leaving
  // the later clusters' sums undivided.
  for (size_t l = 0; l < s.k; ++l) {
    if (NC[l] == 0) {
      ifault = 1;
      return;
    }
    const double a = NC[l];
    for (size_t j = 0; j < s.n; ++j) {
      float& c = C[matrix_index(l, j, s.k, s.n)];
      c = static_cast<float>(static_cast<double>(c) / a);
    }
    addition_factor[l] = static_cast<float>(a / (a + 1.0));
    removal_factor[l] = a > 1.0 ? static_cast<float>(a / (a - 1.0)) : kBig;
    // Every cluster counts as just updated, so the first pass computes every removal cost.
    updated_in_quick[l] = 1;
    last_update_step[l] = -1;
  }

  // Step 5: alternate the two stages. steps_without_transfer runs on across passes.
  ifault = 2;
  if (iter > 0) {
    int32_t steps_without_transfer = 0;
    for (int32_t pass = 0; pass < iter; ++pass) {
      optimal_transfer(points, m, n, C, k, IC1, IC2, NC, removal_factor, addition_factor,
                       last_update_step, removal_cost, updated_in_quick, live_until,
                       steps_without_transfer);
      if (steps_without_transfer == m) {
        ifault = 0;
        break;
      }
      if (!quick_transfer(points, m, n, C, k, IC1, IC2, NC, removal_factor, addition_factor,
                          last_update_step, removal_cost, updated_in_quick,
                          steps_without_transfer)) {
        break;  // the stage did not settle: ifault stays 2
      }
      // With two clusters every point's second cluster is the other one, so the quick-transfer
      // stage has already tried every move.
      if (k == 2) {
        ifault = 0;
        break;
      }
      for (size_t l = 0; l < s.k; ++l) last_update_step[l] = 0;
    }
  }

  // Step 6: centres and within-cluster sums of squares recomputed from the final assignment,
  // sums over the points in increasing order, the squares coordinate by coordinate.
  for (size_t l = 0; l < s.k; ++l) {
    wss[l] = 0.0f;
    for (size_t j = 0; j < s.n; ++j) C[matrix_index(l, j, s.k, s.n)] = 0.0f;
  }
  for (size_t i = 0; i < s.m; ++i) {
    const size_t l = static_cast<size_t>(IC1[i] - 1);
    for (size_t j = 0; j < s.n; ++j) {
      float& c = C[matrix_index(l, j, s.k, s.n)];
      c = static_cast<float>(static_cast<double>(c) +
                             static_cast<double>(points[matrix_index(i, j, s.m, s.n)]));
    }
  }
  for (size_t j = 0; j < s.n; ++j) {
    for (size_t l = 0; l < s.k; ++l) {
      float& c = C[matrix_index(l, j, s.k, s.n)];
      c = static_cast<float>(static_cast<double>(c) / static_cast<double>(NC[l]));
    }
    for (size_t i = 0; i < s.m; ++i) {
      const size_t l = static_cast<size_t>(IC1[i] - 1);
      const double d = static_cast<double>(points[matrix_index(i, j, s.m, s.n)]) -
                       static_cast<double>(C[matrix_index(l, j, s.k, s.n)]);
      wss[l] = static_cast<float>(static_cast<double>(wss[l]) + d * d);
    }
  }
}

void optimal_transfer(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                      int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                      float* addition_factor, int32_t* last_update_step, float* removal_cost,
                      int32_t* updated_in_quick, int32_t* live_until,
                      int32_t& steps_without_transfer) {
  assert(m <= kMaxPoints);
  const Shape s = shape_of(m, n, k);

  // Step 1: a cluster that the last quick-transfer stage changed is live for the whole pass.
  for (size_t l = 0; l < s.k; ++l) {
    if (updated_in_quick[l] == 1) live_until[l] = static_cast<int32_t>(int64_t{m} + 1);
  }

  // Step 2: each point in turn. Cluster l is live for point `step` while step < live_until[l].
  for (size_t i = 0; i < s.m; ++i) {
    const int32_t step = static_cast<int32_t>(i + 1);
    steps_without_transfer += 1;
    const size_t p = static_cast<size_t>(IC1[i] - 1);
    const size_t q0 = static_cast<size_t>(IC2[i] - 1);

    // The only point of a cluster is never moved.
    if (NC[p] != 1) {
      // Removal cost D: recomputed if the point's cluster has changed in this pass (or, in the
      // first pass, not yet); otherwise the stored value is still up to date.
      double removal;
      if (last_update_step[p] != 0) {
        removal = squared_distance(points, C, s, i, p) * static_cast<double>(removal_factor[p]);
        removal_cost[i] = static_cast<float>(removal);
      } else {
        removal = removal_cost[i];
      }

      // The second cluster is the first candidate, live or not; a later candidate replaces it
      // only at a strictly lower cost.
      size_t q = q0;
      double best = squared_distance(points, C, s, i, q0) * static_cast<double>(addition_factor[q0]);
      const bool own_cluster_live = step < live_until[p];
      for (size_t l = 0; l < s.k; ++l) {
        if (l == p || l == q0) continue;
        if (!own_cluster_live && step >= live_until[l]) continue;
        const double bound = best / static_cast<double>(addition_factor[l]);
        double sum = 0.0;
        if (squared_distance_below(points, C, s, i, l, bound, &sum)) {
          best = sum * static_cast<double>(addition_factor[l]);
          q = l;
        }
      }

      if (best < removal) {
        // Step 3: transfer. Both clusters are live for the rest of this pass.
        steps_without_transfer = 0;
        const int32_t live_bound = static_cast<int32_t>(int64_t{m} + step);
        live_until[p] = live_bound;
        live_until[q] = live_bound;
        last_update_step[p] = step;
        last_update_step[q] = step;
        transfer_point(points, C, s, NC, removal_factor, addition_factor, i, p, q);
        IC1[i] = static_cast<int32_t>(q + 1);
        IC2[i] = static_cast<int32_t>(p + 1);
      } else {
        IC2[i] = static_cast<int32_t>(q + 1);
      }
    }

    if (steps_without_transfer == m) return;
  }

  // Step 4: end of a complete pass. A cluster last changed at point i' stays live in the next
  // pass for the points before i'. The subtraction saturates rather than wraps: a cluster left
  // unchanged for many passes only keeps going down, and every value below 1 means the same.
  for (size_t l = 0; l < s.k; ++l) {
    updated_in_quick[l] = 0;
    live_until[l] = static_cast<int32_t>(std::max<int64_t>(
        int64_t{live_until[l]} - m, std::numeric_limits<int32_t>::min()));
  }
}

bool quick_transfer(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                    int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                    float* addition_factor, int32_t* last_update_step, float* removal_cost,
                    int32_t* updated_in_quick, int32_t& steps_without_transfer) {
  return quick_transfer_with_stamp_limit(points, m, n, C, k, IC1, IC2, NC, removal_factor,
                                         addition_factor, last_update_step, removal_cost,
                                         updated_in_quick, steps_without_transfer,
                                         std::numeric_limits<int32_t>::max());
}

bool quick_transfer_with_stamp_limit(const float* points, int32_t m, int32_t n, float* C,
                                     int32_t k, int32_t* IC1, int32_t* IC2, int32_t* NC,
                                     float* removal_factor, float* addition_factor,
                                     int32_t* last_update_step, float* removal_cost,
                                     int32_t* updated_in_quick, int32_t& steps_without_transfer,
                                     int64_t stamp_limit) {
  if (m <= 0) return true;
  assert(m <= kMaxPoints && stamp_limit >= 2 * int64_t{m});
  const Shape s = shape_of(m, n, k);

  // Visits are counted in 64 bits: on data whose costs overflow, transfers can go on without
  // end, so the stage gives up after this many visits.
  const int64_t give_up_after = 100 * int64_t{m};
  int64_t quick_step = 0;
  int64_t visits_without_transfer = 0;
  // last_update_step holds stamp - stamp_base; the base moves only when stamps would
  // otherwise outgrow stamp_limit.
  int64_t stamp_base = 0;

  for (;;) {
    for (size_t i = 0; i < s.m; ++i) {
      visits_without_transfer += 1;
      quick_step += 1;
      const size_t p = static_cast<size_t>(IC1[i] - 1);
      const size_t q = static_cast<size_t>(IC2[i] - 1);

      if (NC[p] != 1) {
        const int64_t step = quick_step - stamp_base;
        // The removal cost is recomputed when cluster p has changed at or after this point's
        // previous visit (m visits ago); in the first sweep, at or after its step in the
        // optimal-transfer pass.
        if (step <= last_update_step[p]) {
          removal_cost[i] = static_cast<float>(squared_distance(points, C, s, i, p) *
                                               static_cast<double>(removal_factor[p]));
        }
        // Neither cluster changed since then: the move was already refused.
        const bool unchanged = step >= last_update_step[p] && step >= last_update_step[q];
        if (!unchanged) {
          const double bound = static_cast<double>(removal_cost[i]) /
                               static_cast<double>(addition_factor[q]);
          double sum = 0.0;
          if (squared_distance_below(points, C, s, i, q, bound, &sum)) {
            visits_without_transfer = 0;
            steps_without_transfer = 0;
            updated_in_quick[p] = 1;
            updated_in_quick[q] = 1;
            const int32_t stamp = static_cast<int32_t>(step + m);
            last_update_step[p] = stamp;
            last_update_step[q] = stamp;
            transfer_point(points, C, s, NC, removal_factor, addition_factor, i, p, q);
            IC1[i] = static_cast<int32_t>(q + 1);
            IC2[i] = static_cast<int32_t>(p + 1);
          }
        }
      }

      if (visits_without_transfer == m) return true;
      if (quick_step == give_up_after) return false;
    }

    // Before the next sweep: its stamps reach quick_step + 2m. If that would pass the limit,
    // shift every entry down so that the visit just made counts as 0. Entries from before that
    // visit become 0 too: for every later visit they compare exactly as before.
    if (quick_step + 2 * int64_t{m} - stamp_base > stamp_limit) {
      const int64_t shift = quick_step - stamp_base;
      for (size_t l = 0; l < s.k; ++l) {
        last_update_step[l] =
            static_cast<int32_t>(std::max<int64_t>(int64_t{last_update_step[l]} - shift, 0));
      }
      stamp_base = quick_step;
    }
  }
}

}  // namespace as136
