#include "engine/kmeans.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/distances.h"

namespace as136::engine {
namespace {

using std::size_t;

size_t non_negative(int32_t v) { return static_cast<size_t>(std::max(v, 0)); }

// a * b, saturating at UINT64_MAX.
uint64_t times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Per-point entries: IC1, IC2, removal_cost. Per cluster: NC, wss, the two factors and the
// three step arrays. Per centre lane (k rounded up to whole lane groups): one double of distance
// scratch, and the n centre coordinates of the lane copy; the k x n centres themselves and
// their wide rows; and the column buffer of the final sums of squares.
constexpr uint64_t kBytesPerPoint = 3 * 4;
constexpr uint64_t kBytesPerCluster = 7 * 4;
constexpr uint64_t kBytesPerLane = 8;

// Values in the column buffer of the final sums of squares: 4 MiB. It is used only when the
// run forms them and gets that far (2 <= k < m), a point spans a cache line or more and at
// least two columns fit.
constexpr uint64_t kColumnBufferValues = uint64_t{1} << 20;

uint64_t column_buffer_values(int32_t m, int32_t n, int32_t k, SumsOfSquares sums) {
  const uint64_t points = non_negative(m), columns = non_negative(n);
  if (sums == SumsOfSquares::kLeftOut) return 0;
  if (k < 2 || k >= m || columns < 16 || points > kColumnBufferValues / 2) return 0;
  return std::min(times(points, columns), kColumnBufferValues);
}

uint64_t lanes_for(int32_t k) {
  const uint64_t clusters = non_negative(k);
  return (clusters + kCentreLanes - 1) / kCentreLanes * kCentreLanes;
}

// The wide row table is indexed by cluster number: k + 1 entries, none without clusters.
uint64_t row_table_entries(int32_t k) { return k > 0 ? uint64_t(k) + 1 : 0; }

uint64_t wide_columns_for(int32_t n) {
  const uint64_t columns = non_negative(n);
  return (columns + kWideRowLanes - 1) / kWideRowLanes * kWideRowLanes;
}

}  // namespace

uint64_t workspace_bytes(int32_t m, int32_t n, int32_t k, SumsOfSquares sums) {
  const uint64_t stride = lanes_for(k);
  uint64_t bytes = times(non_negative(m), kBytesPerPoint);
  bytes = plus(bytes, times(non_negative(k), kBytesPerCluster));
  bytes = plus(bytes, times(stride, kBytesPerLane));
  bytes = plus(bytes, times(times(stride, non_negative(n)), sizeof(double)));
  bytes = plus(bytes, times(times(non_negative(k), non_negative(n)), sizeof(float)));
  bytes = plus(bytes, times(times(non_negative(k), wide_columns_for(n)), sizeof(double)));
  bytes = plus(bytes, times(row_table_entries(k), sizeof(const double*) + sizeof(QuickCluster)));
  bytes = plus(bytes, times(column_buffer_values(m, n, k, sums), sizeof(float)));
  return bytes;
}

float addition_factor_of(double size) { return static_cast<float>(size / (size + 1.0)); }
float removal_factor_of(double size) {
  return size > 1.0 ? static_cast<float>(size / (size - 1.0)) : kBig;
}

Workspace::Workspace(int32_t m, int32_t n, int32_t k, SumsOfSquares sums)
    : IC1(non_negative(m)),
      IC2(non_negative(m)),
      NC(non_negative(k)),
      wss(non_negative(k)),
      removal_cost(non_negative(m)),
      removal_factor(non_negative(k)),
      addition_factor(non_negative(k)),
      last_update_step(non_negative(k)),
      updated_in_quick(non_negative(k)),
      live_until(non_negative(k)),
      quick_clusters(row_table_entries(k)),
      distances(lanes_for(k)),
      column_buffer(column_buffer_values(m, n, k, sums)),
      m_(m),
      n_(n),
      k_(k),
      sums_(sums),
      columns_(non_negative(n)),
      stride_(lanes_for(k)),
      wide_columns_(wide_columns_for(n)),
      centres_(non_negative(k) * columns_),
      lanes_(stride_ * columns_),
      wide_rows_(non_negative(k) * wide_columns_),
      wide_row_of_(row_table_entries(k)) {
  assert(m <= kMaxPoints);
}

void Workspace::set_centres(const float* C) {
  const size_t k = non_negative(k_), n = non_negative(n_);
  for (size_t l = 0; l < k; ++l) {
    for (size_t j = 0; j < n; ++j) set_centre(l, j, C[l * n + j]);
  }
}

void Workspace::refresh_copies() {
  const size_t k = non_negative(k_);
  for (size_t l = 0; l < k; ++l) {
    for (size_t j = 0; j < columns_; ++j) {
      const double value = centres_[l * columns_ + j];
      lanes_[j * stride_ + l] = value;
      wide_rows_[l * wide_columns_ + j] = value;
    }
    wide_row_of_[l + 1] = wide_rows_.data() + l * wide_columns_;
  }
}

void Workspace::get_centres(float* C) const {
  const size_t k = non_negative(k_), n = non_negative(n_);
  for (size_t l = 0; l < k; ++l) {
    for (size_t j = 0; j < n; ++j) C[l * n + j] = centre(l, j);
  }
}

void sum_centres(Workspace& ws, const float* points) {
  const size_t m = non_negative(ws.m()), n = non_negative(ws.n()), k = non_negative(ws.k());
  float* ct = ws.centre_rows();
  std::fill(ws.NC.begin(), ws.NC.end(), 0);
  std::fill_n(ct, k * n, 0.0f);
  for (size_t i = 0; i < m; ++i) {
    const size_t l = static_cast<size_t>(ws.IC1[i] - 1);
    assert(l < k);
    (void)k;
    ws.NC[l] += 1;
    const float* x = points + i * n;
    for (size_t j = 0; j < n; ++j) {
      float& c = ct[l * n + j];
      c = static_cast<float>(static_cast<double>(c) + static_cast<double>(x[j]));
    }
  }
}

Centres centres_of(const Workspace& ws) {
  return Centres{ws.centre_rows(), ws.centre_lanes(), ws.stride(), ws.wide_rows(),
                 ws.wide_columns(), ws.wide_row_of(), non_negative(ws.n())};
}

void divide_centre(Workspace& ws, size_t l) {
  const size_t n = non_negative(ws.n());
  const double a = static_cast<double>(ws.NC[l]);
  for (size_t j = 0; j < n; ++j) {
    ws.set_centre(l, j, static_cast<float>(static_cast<double>(ws.centre(l, j)) / a));
  }
}

namespace {

// Moves point x (the point's coordinates) from cluster p to cluster q: both centres are updated
// at once, then the sizes and the factors that depend on them. IC1, IC2 and the step
// bookkeeping are the caller's. REQUIRES: NC[p] >= 2, NC[q] >= 1.
void transfer_point(Workspace& ws, const float* x, size_t p, size_t q) {
  assert(ws.NC[p] >= 2 && ws.NC[q] >= 1);
  const size_t n = non_negative(ws.n());
  const size_t stride = ws.stride();
  float* const cp_row = ws.centre_rows() + p * n;
  float* const cq_row = ws.centre_rows() + q * n;
  double* const lanes = ws.centre_lanes();
  double* const wide_p = ws.wide_rows() + p * ws.wide_columns();
  double* const wide_q = ws.wide_rows() + q * ws.wide_columns();
  const double a1 = ws.NC[p];
  const double w = a1 - 1.0;
  const double a2 = ws.NC[q];
  const double t = a2 + 1.0;
  for (size_t j = 0; j < n; ++j) {
    const double v = x[j];
    const float cp = static_cast<float>((static_cast<double>(cp_row[j]) * a1 - v) / w);
    const float cq = static_cast<float>((static_cast<double>(cq_row[j]) * a2 + v) / t);
    cp_row[j] = cp;
    cq_row[j] = cq;
    lanes[j * stride + p] = cp;
    lanes[j * stride + q] = cq;
    wide_p[j] = cp;
    wide_q[j] = cq;
  }
  ws.NC[p] -= 1;
  ws.NC[q] += 1;
  ws.addition_factor[p] = addition_factor_of(w);
  ws.removal_factor[p] = removal_factor_of(w);
  ws.removal_factor[q] = removal_factor_of(t);
  ws.addition_factor[q] = addition_factor_of(t);
}

// Step 2 of kmeans_cluster: every point to its nearest and second-nearest initial centre. The
// first two distances are compared as floats; among equal distances the lower cluster number
// wins, and a cluster at exactly the second distance leaves the second cluster alone.
void initial_assignment(Workspace& ws, const float* points, size_t first, size_t last,
                        double* d) {
  const size_t n = non_negative(ws.n()), k = non_negative(ws.k());
  ws.refresh_copies();
  const Centres centres = centres_of(ws);
  for (size_t i = first; i < last; ++i) {
    const float* x = points + i * n;
    all_distances(x, centres, d);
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

// Step 6.3: the within-cluster sums of squares, coordinate by coordinate, each coordinate over
// the points in increasing order, rounded to single precision at each addition.
// Taking one coordinate of every point reads one value per point, a cache line apart once a
// point is longer than one: so the coordinates are copied a block of columns at a time into the
// workspace's column buffer, each block with one pass over the points.
void final_sums_of_squares(Workspace& ws, const float* points) {
  const size_t m = non_negative(ws.m()), n = non_negative(ws.n());
  const float* ct = ws.centre_rows();
  const size_t block = ws.column_buffer.empty() ? 1 : ws.column_buffer.size() / m;
  for (size_t j0 = 0; j0 < n; j0 += block) {
    const size_t columns = std::min(block, n - j0);
    // Coordinate j0 + c of point i at column[i * point_step + c * column_step].
    const float* column = points + j0;
    size_t point_step = n, column_step = 1;
    if (block > 1) {
      // A tile of rows at a time, so that the rows just read are still in cache for every
      // column of the block and each column of the buffer is written in order.
      constexpr size_t kTileRows = 64;
      float* buffer = ws.column_buffer.data();
      for (size_t i0 = 0; i0 < m; i0 += kTileRows) {
        const size_t rows = std::min(kTileRows, m - i0);
        // The next tile's rows are asked for now: each is a cache line apart from the last.
        const size_t next_rows = std::min(kTileRows, m - i0 - rows);
        for (size_t r = 0; r < next_rows; ++r) {
          __builtin_prefetch(points + (i0 + rows + r) * n + j0);
          __builtin_prefetch(points + (i0 + rows + r) * n + j0 + columns - 1);
        }
        for (size_t c = 0; c < columns; ++c) {
          const float* from = points + i0 * n + j0 + c;
          float* to = buffer + c * m + i0;
          for (size_t r = 0; r < rows; ++r) to[r] = from[r * n];
        }
      }
      column = buffer;
      point_step = 1;
      column_step = m;
    }
    for (size_t c = 0; c < columns; ++c) {
      const size_t j = j0 + c;
      for (size_t i = 0; i < m; ++i) {
        const size_t l = static_cast<size_t>(ws.IC1[i] - 1);
        const double d = static_cast<double>(column[i * point_step + c * column_step]) -
                         static_cast<double>(ct[l * n + j]);
        ws.wss[l] = static_cast<float>(static_cast<double>(ws.wss[l]) + d * d);
      }
    }
  }
}

bool interrupted(const Workspace& ws) {
  return ws.interrupt_poll != nullptr && ws.interrupt_poll(ws.interrupt_context);
}

}  // namespace

void kmeans_cluster(Workspace& ws, const float* points, int32_t iter) {
  const int32_t m = ws.m(), k = ws.k();
  ws.passes = 0;
  ws.longest_quick_stage = 0;
  // Step 1: nothing to do unless 2 <= k < m.
  if (k <= 1 || k >= m) {
    ws.ifault = 3;
    ws.stop_reason = StopReason::kClusterCount;
    return;
  }
  assert(m <= kMaxPoints);
  const size_t kk = non_negative(k);

  // Step 2.
  initial_assignment(ws, points, 0, non_negative(m), ws.distances.data());

  // Step 3: sizes and single-precision coordinate sums of the clusters so formed.
  sum_centres(ws, points);

  // Step 4: means and factors, cluster by cluster. An empty cluster ends the run here, leaving
  // the later clusters' sums undivided.
  for (size_t l = 0; l < kk; ++l) {
    if (ws.NC[l] == 0) {
      ws.ifault = 1;
      ws.stop_reason = StopReason::kEmptyCluster;
      return;
    }
    divide_centre(ws, l);
    const double a = ws.NC[l];
    ws.addition_factor[l] = addition_factor_of(a);
    ws.removal_factor[l] = removal_factor_of(a);
    // Every cluster counts as just updated, so the first pass computes every removal cost.
    ws.updated_in_quick[l] = 1;
    ws.last_update_step[l] = -1;
  }

  // Step 5: alternate the two stages. steps_without_transfer runs on across passes.
  ws.ifault = 2;
  ws.stop_reason = StopReason::kIterationLimit;
  if (iter > 0) {
    int32_t steps_without_transfer = 0;
    for (int32_t pass = 0; pass < iter; ++pass) {
      if (interrupted(ws)) {
        ws.stop_reason = StopReason::kInterrupted;
        return;
      }
      ws.passes += 1;
      optimal_transfer(ws, points, steps_without_transfer);
      if (steps_without_transfer == m) {
        ws.ifault = 0;
        ws.stop_reason = StopReason::kConverged;
        break;
      }
      const QuickTransferEnd end = quick_transfer(ws, points, steps_without_transfer);
      if (end == QuickTransferEnd::kInterrupted) {
        ws.stop_reason = StopReason::kInterrupted;
        return;
      }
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
  }

  // Step 6: centres and within-cluster sums of squares recomputed from the final assignment,
  // sums over the points in increasing order, the squares coordinate by coordinate. The stages
  // keep NC exact, so recounting it changes nothing.
  sum_centres(ws, points);
  for (size_t l = 0; l < kk; ++l) {
    divide_centre(ws, l);
    ws.wss[l] = 0.0f;
  }
  if (ws.sums_of_squares() == SumsOfSquares::kFormed) final_sums_of_squares(ws, points);
}

void optimal_transfer(Workspace& ws, const float* points, int32_t& steps_without_transfer) {
  const int32_t m = ws.m();
  assert(m <= kMaxPoints);
  const size_t mm = non_negative(m), n = non_negative(ws.n()), k = non_negative(ws.k());
  const Centres centres = centres_of(ws);
  int32_t* const IC1 = ws.IC1.data();
  int32_t* const IC2 = ws.IC2.data();
  int32_t* const NC = ws.NC.data();
  int32_t* const live_until = ws.live_until.data();
  int32_t* const last_update_step = ws.last_update_step.data();
  const float* const addition_factor = ws.addition_factor.data();
  const float* const removal_factor = ws.removal_factor.data();
  double* const d = ws.distances.data();

  ws.refresh_copies();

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
      if (all_at_once) {
        all_distances(x, centres, d);
      } else if (recompute) {
        two_distances(x, centres, p, q0, &d[p], &d[q0]);
      } else {
        d[q0] = squared_distance(x, centres, q0);
      }

      // Removal cost D: recomputed if the point's cluster has changed in this pass (or, in the
      // first pass, not yet); otherwise the stored value is still up to date.
      double removal;
      if (recompute) {
        removal = d[p] * static_cast<double>(removal_factor[p]);
        ws.removal_cost[i] = static_cast<float>(removal);
      } else {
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
        for (size_t l = next_candidate(candidates_of_step, 0, best); l < k;
             l = next_candidate(candidates_of_step, l + 1, best)) {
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
        const int32_t live_bound = static_cast<int32_t>(int64_t{m} + step);
        live_until[p] = live_bound;
        live_until[q] = live_bound;
        last_update_step[p] = step;
        last_update_step[q] = step;
        transfer_point(ws, x, p, q);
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
  for (size_t l = 0; l < k; ++l) {
    ws.updated_in_quick[l] = 0;
    live_until[l] = static_cast<int32_t>(std::max<int64_t>(
        int64_t{live_until[l]} - m, std::numeric_limits<int32_t>::min()));
  }
}

QuickTransferEnd quick_transfer(Workspace& ws, const float* points,
                                int32_t& steps_without_transfer, int64_t stamp_limit) {
  const int32_t m = ws.m();
  if (m <= 0) return QuickTransferEnd::kSettled;
  assert(m <= kMaxPoints && stamp_limit >= 2 * int64_t{m} && stamp_limit <= INT32_MAX);
  const size_t mm = non_negative(m), n = non_negative(ws.n()), k = non_negative(ws.k());
  int32_t* const IC1 = ws.IC1.data();
  int32_t* const IC2 = ws.IC2.data();
  int32_t* const last_update_step = ws.last_update_step.data();
  float* const removal_cost = ws.removal_cost.data();
  const QuickVisitState state{points, IC1, IC2, removal_cost, ws.quick_clusters.data(),
                              centres_of(ws)};
  ws.refresh_copies();
  QuickCluster* const quick_clusters = ws.quick_clusters.data();
  auto refresh_quick_cluster = [&ws, quick_clusters](size_t l) {
    quick_clusters[l + 1] = QuickCluster{ws.last_update_step[l], ws.NC[l],
                                         ws.removal_factor[l], ws.addition_factor[l]};
  };
  for (size_t l = 0; l < k; ++l) refresh_quick_cluster(l);

  // Visits are counted in 64 bits. Should rounding ever make two points trade places without
  // end, the stage gives up after this many visits.
  const int64_t give_up_after = kQuickVisitsPerPoint * int64_t{m};
  int64_t quick_step = 0;
  int64_t visits_without_transfer = 0;
  auto end_stage = [&ws, &quick_step](QuickTransferEnd end) {
    ws.longest_quick_stage = std::max(ws.longest_quick_stage, quick_step);
    return end;
  };
  // last_update_step holds stamp - stamp_base; the base moves only when stamps would
  // otherwise outgrow stamp_limit.
  int64_t stamp_base = 0;

  for (;;) {
    size_t i = 0;
    while (i < mm) {
      // Most visits move nothing: they are made a run at a time (see plain_quick_visits),
      // each with the sums it would have formed on its own. The run stops short of the visit
      // that would end or abandon the stage.
      const size_t run = static_cast<size_t>(
          std::min<int64_t>({static_cast<int64_t>(mm - i),
                             int64_t{m} - visits_without_transfer,
                             give_up_after - quick_step}));
      double to_own = 0.0;
      const size_t plain =
          plain_quick_visits(state, i, run, quick_step + 1 - stamp_base, &to_own);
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
      const QuickVisit visit =
          quick_visit(ws.NC[p], last_update_step[p], last_update_step[q], step);
      assert(visit.test);
      removal_cost[i] = quick_visit_cost(visit.recompute, to_own, ws.removal_factor[p],
                                         removal_cost[i]);
      // A move on an infinite or NaN bound, or on a NaN distance to q, is decided by no real
      // fall of the sums of squares: the point stays and the stage ends here. Since the point
      // would move, the test added every term of its distance to q; formed again in full, that
      // distance is NaN exactly when the test's sum was.
      const float* const x = points + i * n;
      if (!std::isfinite(quick_visit_bound(removal_cost[i], ws.addition_factor[q])) ||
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
      refresh_quick_cluster(p);
      refresh_quick_cluster(q);
      IC1[i] = static_cast<int32_t>(q + 1);
      IC2[i] = static_cast<int32_t>(p + 1);
      i += 1;
      if (quick_step == give_up_after) return end_stage(QuickTransferEnd::kEndlessTransfers);
    }
    if (interrupted(ws)) return end_stage(QuickTransferEnd::kInterrupted);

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
