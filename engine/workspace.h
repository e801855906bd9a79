// The storage of one clustering run (engine/kmeans.h): every per-point and per-cluster array,
// the centres in the layouts the kernels read, and the moves that every stage makes on them.
//
// Layout: `points` is the caller's contiguous m x n array, one point after another (coordinate
// j of point i, both 0-based, at points[i * n + j]); the engine reads it in place and never
// writes it. The centres live inside the Workspace, in layouts of its own that let the
// distances from one point to several clusters be formed at once; callers reach them through
// centre(), set_centre(), set_centres() and get_centres(), which use the k x n layout of the
// points (centre l's n coordinates together). Cluster numbers stored in IC1 and IC2 are 1-based
// (1..k); the step numbers in last_update_step and live_until count points from 1 as well.
//
// Arithmetic: every real is stored in single precision; every operation on reals is one IEEE
// double-precision operation on values converted exactly from the stored floats or from integer
// counts, and a result is rounded to single precision only where it is stored into a centre,
// removal_factor, addition_factor, removal_cost or wss (and for the two distances that the
// initial assignment compares first). Distances are summed over the coordinates in increasing
// order, centres over the points in increasing order. A comparison with a NaN operand is false.
// Several independent sums may be formed at once (vector lanes, points ahead of the current
// one), each adding its own terms in order, so the results are bit-exact on every machine and
// for every vector width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace as136::engine {

// The removal factor of a cluster of one point, whose only point never moves.
inline constexpr float kBig = 1.0e30f;

// Largest number of points for which the live-set bounds m + i fit in an int32_t.
inline constexpr int32_t kMaxPoints = (int32_t{1} << 30) - 1;

// Number of clusters one centre lane group holds: the centre lanes are padded to a multiple.
inline constexpr std::size_t kCentreLanes = 4;
// Number of coordinates one group of a wide row holds: wide rows are padded to a multiple.
inline constexpr std::size_t kWideRowLanes = 4;

// Why kmeans_cluster stopped. The report's ifault tells converged (0), empty cluster (1),
// stopped early (2) and k out of range (3); a run that stopped early says here which of three
// things stopped it.
enum class StopReason : uint8_t {
  kConverged,          // ifault 0
  kEmptyCluster,       // ifault 1
  kIterationLimit,     // ifault 2: iter <= 0, or iter passes without converging
  kNonFiniteTransfer,  // ifault 2: a quick-transfer visit would have moved its point on an
                       // infinite or NaN bound, or a NaN distance (overflowing or non-finite data)
  kEndlessTransfers,   // ifault 2: a quick-transfer stage made kQuickVisitsPerPoint * m visits
                       // (engine/quick_transfer.h)
  kClusterCount,       // ifault 3: k <= 1 or k >= m
  kInterrupted,        // the caller's interrupt poll stopped the run; results are meaningless
};

// Whether a run forms the within-cluster sums of squares (wss) at its end. A caller that never
// looks at them can leave them out: they take a pass over the points per coordinate, and no
// other result depends on them.
enum class SumsOfSquares { kFormed, kLeftOut };

// Number of bytes a Workspace for (m, n, k) allocates, without allocating anything; negative
// dimensions count as 0. Saturates at UINT64_MAX instead of wrapping.
uint64_t workspace_bytes(int32_t m, int32_t n, int32_t k,
                         SumsOfSquares sums = SumsOfSquares::kFormed);

// A bound on the relative rounding error of a squared distance of n coordinates formed by the
// rule above (each term and each partial sum one double operation): it is below
// (n + 4) x 2^-53, and (n + 8) x 2^-52 covers it with room.
inline double squared_distance_error(std::size_t n) {
  return (static_cast<double>(n) + 8.0) * 0x1p-52;
}

// The factors of a cluster of `size` points (size >= 1), each one double-precision division
// rounded to single precision: the cost of adding a point is S x addition_factor, the fall of
// removing one S x removal_factor (kBig for a cluster of one point).
float addition_factor_of(double size);
float removal_factor_of(double size);

// What a quick-transfer visit reads of a cluster, together: its last_update_step entry, size
// and factors (the stage keeps these copies up to date alongside the arrays).
struct QuickCluster {
  int32_t stamp;
  int32_t size;
  float removal_factor;
  float addition_factor;
};

// What a quick-transfer visit keeps of its point between visits, to decide without forming
// sums whether it stays (engine/quick_transfer.h): `upper` + drift(IC1) bounds sqrt S(x, IC1)
// from above, `lower` - drift(IC2) bounds sqrt S(x, IC2) from below, where drift(l) is the
// reach of cluster l's centre now, the bounds having been set with its base then taken out
// (Workspace::drift).
struct PointBounds {
  float upper;
  float lower;
};

// An upper bound that decides nothing.
inline constexpr PointBounds kNoBounds{__builtin_inff(), 0.0f};

// Entries of each per-cluster table of the quick-transfer bounds (Workspace::quick_stamp and
// the three after it): k rounded up to a multiple of 16, and at least 128, so that a kernel may
// load the tables as whole vectors of 8 or 16.
std::size_t quick_table_entries(int32_t k);

// Every array of one clustering run of m points with n coordinates into k clusters.
class Workspace {
 public:
  // Allocates the arrays for (m, n, k): workspace_bytes(m, n, k, sums) bytes, every entry
  // zero. Throws std::bad_alloc (or std::length_error) when they cannot be had.
  // REQUIRES: m <= kMaxPoints.
  Workspace(int32_t m, int32_t n, int32_t k, SumsOfSquares sums = SumsOfSquares::kFormed);

  int32_t m() const { return m_; }
  int32_t n() const { return n_; }
  int32_t k() const { return k_; }
  SumsOfSquares sums_of_squares() const { return sums_; }

  // Centre l, coordinate j (both 0-based).
  float centre(size_t l, size_t j) const { return centres_[l * columns_ + j]; }
  void set_centre(size_t l, size_t j, float value) { centres_[l * columns_ + j] = value; }
  // All k centres from / to a k x n array laid out like the points.
  void set_centres(const float* C);
  void get_centres(float* C) const;

  // Results of kmeans_cluster (see there for what each ifault leaves in them).
  std::vector<int32_t> IC1;  // per point: its cluster, 1..k
  std::vector<int32_t> IC2;  // per point: its second cluster, 1..k
  std::vector<int32_t> NC;   // per cluster: number of points
  std::vector<float> wss;    // per cluster: within-cluster sum of squares
  int32_t ifault = 0;
  int32_t passes = 0;        // optimal-transfer passes made (a pass left early counts)
  StopReason stop_reason = StopReason::kConverged;
  int64_t longest_quick_stage = 0;  // visits of the run's longest quick-transfer stage

  // Progress, for an interrupt poll that reports it: the passes finished (each with the
  // quick-transfer stage after it, or the pass in which the run settled or gave up), and the
  // points moved so far by the optimal-transfer stages and by the quick-transfer stages. At a
  // poll between passes both counts are those of the passes finished.
  int32_t passes_finished = 0;
  int64_t optimal_transfers = 0;
  int64_t quick_transfers = 0;

  // Asked between optimal-transfer passes and after every sweep of a quick-transfer stage,
  // when set: a true answer stops the run at once with StopReason::kInterrupted (the results
  // are then those of no clustering). Lets an interactive caller give up a long run.
  bool (*interrupt_poll)(void* context) = nullptr;
  void* interrupt_context = nullptr;
  bool interrupted() const {
    return interrupt_poll != nullptr && interrupt_poll(interrupt_context);
  }

  // Work arrays; their meanings are those of the stages (engine/optimal_transfer.h,
  // engine/quick_transfer.h).
  std::vector<float> removal_cost;          // per point
  std::vector<float> removal_factor;        // per cluster
  std::vector<float> addition_factor;       // per cluster
  std::vector<int32_t> last_update_step;    // per cluster
  std::vector<int32_t> updated_in_quick;    // per cluster
  std::vector<int32_t> live_until;          // per cluster
  std::vector<QuickCluster> quick_clusters;  // by cluster number 1..k (entry 0 unused)
  // Of the quick-transfer stage alone: per point its bounds, and whether its removal cost is
  // still to be formed (1) from its cluster as it stands.
  std::vector<PointBounds> quick_bounds;
  std::vector<uint8_t> cost_pending;
  // How far each centre may have moved between two moments of a run, for the bounds. Per
  // cluster number (1..k, entry 0 unused) two numbers at every moment, its reach (`drift`) and
  // its base (`drift_base`), such that the centre at any moment t2 lies within
  //   reach(t2) - base(t1)
  // of where it stood at any earlier moment t1: a bound set at t1 keeps its distance with
  // base(t1) taken out (quick_bounds_of), and a visit at t2 puts reach(t2) back in. Each cluster
  // has an anchor, the centre as it stood at some moment, and how far its anchors have
  // travelled in all (`drift_travelled`: the sum of the distances from each anchor to the next,
  // each rounded up), T; with r the distance from the centre to its anchor, rounded up,
  // reach = T + r and base = T - r, rounded up and down. From the centre at t1 to its anchor
  // then, anchor to anchor, and on to the centre at t2 is r(t1) + T(t2) - T(t1) + r(t2), which
  // is reach(t2) - base(t1). Moving a centre updates r (transfer_point); anchor_drifts()
  // re-anchors every cluster where its centre stands, which leaves its reach as it is. A centre
  // that goes back and forth loosens the bounds only by how far it is from its anchor, not by
  // the length of its path. Every value is NaN once a centre's move is NaN or infinite, and from
  // the start when the bounds are switched off.
  std::vector<double> drift;
  std::vector<double> drift_base;
  std::vector<double> drift_travelled;
  std::vector<float> drift_anchors;  // k x n, laid out like the centre rows
  // Re-anchors every cluster at its centre as it stands (see drift).
  void anchor_drifts();
  // How many visits or steps the stages let pass between anchorings: a quarter of the points
  // (the bounds loosen least between once and eight times a sweep).
  int64_t drift_anchor_interval() const;
  // What a visit's bounds read of its clusters, in single precision, by cluster (0-based, see
  // quick_table_entries): the stamp that the visit compares (last_update_step), and the drift
  // and factors of engine/quick_visit.h (QuickTableEntry); kept by the quick-transfer stage.
  std::vector<int32_t> quick_stamp;
  std::vector<float> quick_drift;
  std::vector<float> quick_own_factor;
  std::vector<float> quick_second_factor;
  // Whether the quick-transfer stage decides visits from the bounds (true, the usual way) or
  // forms the sums of every visit that tests a transfer (false): the results are the same.
  bool quick_bounds_on = true;
  // Whether the bounds and drifts are kept across stages: true within kmeans_cluster, which
  // starts them afresh and lets the optimal-transfer stage refresh them; a stage called on its
  // own starts them afresh itself.
  bool bounds_kept = false;
  // Every bound unknown, every cluster anchored where its centre stands with nothing travelled
  // (NaN when the bounds are switched off).
  void forget_bounds();
  std::vector<double> distances;            // scratch: one distance per centre lane
  std::vector<float> column_buffer;         // scratch of the final sums (empty if unused)

  // The centres are kept three times. centre_rows(): centre l's n coordinates together, at
  // [l * n, l * n + n); these are the centres. Two copies in double precision (each value
  // converted exactly) serve the distance kernels: centre_lanes(), with coordinate j of
  // cluster l at [j * stride() + l], stride() = k rounded up to a whole number of centre lane
  // groups (kCentreLanes), for the distances from one point to every centre at once; and
  // wide_rows(), centre l at [l * wide_columns(), l * wide_columns() + n), wide_columns() = n
  // rounded up to a multiple of kWideRowLanes, for the distances from several points to one
  // centre each. Padding holds 0. refresh_copies() makes both copies from the rows;
  // transfer_point() keeps all three up to date from then on.
  const float* centre_rows() const { return centres_.data(); }
  float* centre_rows() { return centres_.data(); }
  size_t stride() const { return stride_; }
  const double* centre_lanes() const { return lanes_.data(); }
  double* centre_lanes() { return lanes_.data(); }
  size_t wide_columns() const { return wide_columns_; }
  const double* wide_rows() const { return wide_rows_.data(); }
  double* wide_rows() { return wide_rows_.data(); }
  // Where each cluster's wide row starts, by cluster number (1..k, as in IC1; entry 0 unused),
  // as made by refresh_copies().
  const double* const* wide_row_of() const { return wide_row_of_.data(); }
  void refresh_copies();

 private:
  int32_t m_, n_, k_;
  SumsOfSquares sums_;
  size_t columns_;               // n, or 0 when n < 0
  size_t stride_;
  size_t wide_columns_;
  std::vector<float> centres_;     // k x n, centre after centre
  std::vector<double> lanes_;      // n x stride, coordinate after coordinate
  std::vector<double> wide_rows_;  // k x wide_columns, centre after centre
  std::vector<const double*> wide_row_of_;  // k + 1
};

// Sizes and centres of the clusters that IC1 gives: NC(l) counts the points with IC1 = l + 1,
// centre l becomes the single-precision running sum of their coordinates in increasing point
// order (each addition done in double precision, rounded when stored).
// REQUIRES: every IC1 entry in 1..k.
void sum_centres(Workspace& ws, const float* points);

// Centre l divided by NC(l): one double-precision division per coordinate, rounded when stored
// (0/0 gives the default quiet NaN for an empty cluster).
void divide_centre(Workspace& ws, size_t l);

// Moves the point x (its n coordinates) from cluster p to cluster q (both 0-based), as both
// stages do: both centres are updated at once, coordinate by coordinate,
//   C(p, j) = (C(p, j) x NC(p) - x[j]) / (NC(p) - 1),
//   C(q, j) = (C(q, j) x NC(q) + x[j]) / (NC(q) + 1),
// each a chain of double operations rounded when stored, in the rows and both copies; then the
// sizes and the factors that depend on them, and both clusters' drifts (Workspace::drift). IC1,
// IC2 and the step bookkeeping are the stage's.
// REQUIRES: NC(p) >= 2, NC(q) >= 1, refresh_copies() made since the centres were set.
void transfer_point(Workspace& ws, const float* x, size_t p, size_t q);

}  // namespace as136::engine
