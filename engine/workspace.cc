#include "engine/workspace.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>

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

// Per-point entries: IC1, IC2, removal_cost, the quick-transfer bounds (two floats) and the
// pending-cost flag. Per cluster: NC, wss, the two factors and the three step arrays; and the
// four quick-transfer tables (padded, see quick_tables_for). Per centre lane (k rounded up to
// whole lane groups): one double of distance scratch, and the n centre coordinates of the
// lane copy; the k x n centres themselves and their wide rows; and the column buffer of the
// final sums of squares. Per cluster number three drift values, and per cluster the n
// coordinates of its drift anchor.
constexpr uint64_t kBytesPerPoint = 3 * 4 + sizeof(PointBounds) + 1;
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

// The quick-transfer tables: none without clusters.
uint64_t quick_tables_for(int32_t k) {
  if (k <= 0) return 0;
  return std::max<uint64_t>((uint64_t(k) + 15) / 16 * 16, 128);
}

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
  // The centres and the drift anchors, k x n floats each.
  bytes = plus(bytes, times(times(non_negative(k), non_negative(n)), 2 * sizeof(float)));
  bytes = plus(bytes, times(times(non_negative(k), wide_columns_for(n)), sizeof(double)));
  bytes = plus(bytes, times(row_table_entries(k),
                            sizeof(const double*) + sizeof(QuickCluster) + 3 * sizeof(double)));
  bytes = plus(bytes, times(quick_tables_for(k), 4 * 4));
  bytes = plus(bytes, times(column_buffer_values(m, n, k, sums), sizeof(float)));
  return bytes;
}

size_t quick_table_entries(int32_t k) { return static_cast<size_t>(quick_tables_for(k)); }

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
      quick_bounds(non_negative(m)),
      cost_pending(non_negative(m)),
      drift(row_table_entries(k)),
      drift_base(row_table_entries(k)),
      drift_travelled(row_table_entries(k)),
      drift_anchors(non_negative(k) * non_negative(n)),
      quick_stamp(quick_tables_for(k)),
      quick_drift(quick_tables_for(k)),
      quick_own_factor(quick_tables_for(k)),
      quick_second_factor(quick_tables_for(k)),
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

void Workspace::forget_bounds() {
  std::fill(quick_bounds.begin(), quick_bounds.end(), kNoBounds);
  const double start = quick_bounds_on ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  std::fill(drift.begin(), drift.end(), start);
  std::fill(drift_base.begin(), drift_base.end(), start);
  std::fill(drift_travelled.begin(), drift_travelled.end(), start);
  std::copy(centres_.begin(), centres_.end(), drift_anchors.begin());
}

int64_t Workspace::drift_anchor_interval() const {
  return std::max<int64_t>(int64_t{std::max(m_, 0)} / 4, 1);
}

void Workspace::anchor_drifts() {
  // The centre is where its anchor now is: r = 0, so reach and base are what the anchors have
  // travelled, which is the old reach.
  std::copy(drift.begin(), drift.end(), drift_travelled.begin());
  std::copy(drift.begin(), drift.end(), drift_base.begin());
  std::copy(centres_.begin(), centres_.end(), drift_anchors.begin());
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

void divide_centre(Workspace& ws, size_t l) {
  const size_t n = non_negative(ws.n());
  const double a = static_cast<double>(ws.NC[l]);
  for (size_t j = 0; j < n; ++j) {
    ws.set_centre(l, j, static_cast<float>(static_cast<double>(ws.centre(l, j)) / a));
  }
}

namespace {

// The reach and base of cluster l (0-based) from the squared distance of its centre to its
// anchor (Workspace::drift), summed in double precision in increasing j: the distance rounded
// up (the square root of the sum, widened by the sum's rounding error, which also covers the
// square root's and the product's), then T + r rounded up and T - r rounded down: each one
// double operation, then moved outwards by 2^-50 of itself, more than the 2^-53 that each of
// the two roundings can take. A centre back at its anchor has reach and base T exactly.
inline void set_drift(Workspace& ws, size_t l, double squared_from_anchor) {
  const size_t n = non_negative(ws.n());
  const double r = std::sqrt(squared_from_anchor) * (1.0 + squared_distance_error(n));
  double& travelled = ws.drift_travelled[l + 1];
  double reach = travelled, base = travelled;
  if (r != 0.0) {
    reach = (travelled + r) * (1.0 + 0x1p-50);
    const double below = travelled - r;
    base = below - std::fabs(below) * 0x1p-50;
  }
  // A NaN or infinite distance leaves no bound of the cluster deciding anything for the rest
  // of the run: every value NaN, the anchors' travel too.
  if (!std::isfinite(reach)) {
    travelled = reach = base = std::numeric_limits<double>::quiet_NaN();
  }
  ws.drift[l + 1] = reach;
  ws.drift_base[l + 1] = base;
}

}  // namespace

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
  const float* const anchor_p = ws.drift_anchors.data() + p * n;
  const float* const anchor_q = ws.drift_anchors.data() + q * n;
  double from_anchor_p = 0.0, from_anchor_q = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double v = x[j];
    const float cp = static_cast<float>((static_cast<double>(cp_row[j]) * a1 - v) / w);
    const float cq = static_cast<float>((static_cast<double>(cq_row[j]) * a2 + v) / t);
    const double dp = static_cast<double>(cp) - static_cast<double>(anchor_p[j]);
    const double dq = static_cast<double>(cq) - static_cast<double>(anchor_q[j]);
    from_anchor_p += dp * dp;
    from_anchor_q += dq * dq;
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
  set_drift(ws, p, from_anchor_p);
  set_drift(ws, q, from_anchor_q);
}

}  // namespace as136::engine
