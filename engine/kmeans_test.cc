#include "engine/kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/kernels.h"
#include "engine/optimal_transfer.h"
#include "engine/quick_transfer.h"

namespace as136::engine {

// A stop reason shows by its name in the test's output.
void PrintTo(StopReason reason, std::ostream* out) {
  static const char* const kNames[] = {"converged",        "empty cluster",
                                       "iteration limit",  "non-finite transfer",
                                       "endless transfers", "cluster count",
                                       "interrupted"};
  const auto index = static_cast<size_t>(reason);
  *out << (index < std::size(kNames) ? kNames[index] : "?");
}

namespace {

// The tests give points and centres column by column (coordinate j of point i at j * rows + i),
// which keeps the hand-worked cases on a line readable; Problem converts to and from the
// engine's layouts around each call.
constexpr size_t matrix_index(size_t row, size_t col, size_t rows, size_t /*cols*/) {
  return col * rows + row;
}

// Values that no step of the engine writes, so that a test can tell what was left alone.
constexpr float kUnset = -12345.0f;
constexpr int32_t kUnsetInt = -99;
constexpr float kInf = std::numeric_limits<float>::infinity();

using Rows = std::vector<std::vector<float>>;

// Packs one row per point (or per centre) into the column-by-column layout of the engine.
std::vector<float> column_major(const Rows& rows, size_t columns) {
  std::vector<float> packed(rows.size() * columns);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < columns; ++j) {
      packed[matrix_index(i, j, rows.size(), columns)] = rows[i][j];
    }
  }
  return packed;
}

std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

// One clustering problem with every array of the engine, each filled with a value that no step
// writes. Points and centres are given one row per point and per cluster.
struct Problem {
  Problem(int32_t m_in, int32_t n_in, int32_t k_in, const Rows& point_rows, const Rows& centre_rows)
      : m(m_in), n(n_in), k(k_in) {
    const size_t columns = static_cast<size_t>(std::max(n, 0));
    points = column_major(point_rows, columns);
    C = column_major(centre_rows, columns);
    const size_t per_point = static_cast<size_t>(std::max(m, 0));
    const size_t per_cluster = std::max<size_t>(centre_rows.size(), 1);
    C.resize(std::max<size_t>(C.size(), 1), kUnset);
    IC1.assign(per_point, kUnsetInt);
    IC2.assign(per_point, kUnsetInt);
    removal_cost.assign(per_point, kUnset);
    NC.assign(per_cluster, kUnsetInt);
    last_update_step.assign(per_cluster, kUnsetInt);
    updated_in_quick.assign(per_cluster, kUnsetInt);
    live_until.assign(per_cluster, kUnsetInt);
    removal_factor.assign(per_cluster, kUnset);
    addition_factor.assign(per_cluster, kUnset);
    wss.assign(per_cluster, kUnset);
  }

  void cluster(int32_t iter, const Kernels& kernels = best_kernels()) {
    Workspace ws = to_workspace();
    kmeans_cluster(ws, row_major().data(), iter, kernels);
    from_workspace(ws);
  }
  void optimal_pass() {
    Workspace ws = to_workspace();
    optimal_transfer(ws, row_major().data(), steps_without_transfer, best_kernels());
    from_workspace(ws);
  }
  QuickTransferEnd quick_stage(int64_t stamp_limit = std::numeric_limits<int32_t>::max()) {
    Workspace ws = to_workspace();
    const QuickTransferEnd end =
        quick_transfer(ws, row_major().data(), steps_without_transfer, best_kernels(),
                       stamp_limit);
    from_workspace(ws);
    return end;
  }

  // The points one after another, as the engine takes them.
  std::vector<float> row_major() const {
    std::vector<float> rows;
    for (size_t i = 0; i < static_cast<size_t>(std::max(m, 0)); ++i) {
      for (size_t j = 0; j < static_cast<size_t>(std::max(n, 0)); ++j) {
        rows.push_back(points[matrix_index(i, j, static_cast<size_t>(m), 0)]);
      }
    }
    return rows;
  }
  size_t centre_rows() const { return NC.size(); }
  // Entries beyond the workspace's k (a test may set k below the number of centres given) are
  // left as they are.
  Workspace to_workspace(SumsOfSquares sums = SumsOfSquares::kFormed) const {
    Workspace ws(m, n, k, sums);
    ws.IC1 = IC1;
    ws.IC2 = IC2;
    ws.removal_cost = removal_cost;
    const size_t clusters = std::min(ws.NC.size(), centre_rows());
    auto copy_in = [clusters](auto& to, const auto& from) {
      std::copy_n(from.begin(), clusters, to.begin());
    };
    copy_in(ws.NC, NC);
    copy_in(ws.wss, wss);
    copy_in(ws.removal_factor, removal_factor);
    copy_in(ws.addition_factor, addition_factor);
    copy_in(ws.last_update_step, last_update_step);
    copy_in(ws.updated_in_quick, updated_in_quick);
    copy_in(ws.live_until, live_until);
    for (size_t l = 0; l < clusters; ++l) {
      for (size_t j = 0; j < static_cast<size_t>(std::max(n, 0)); ++j) {
        ws.set_centre(l, j, C[matrix_index(l, j, centre_rows(), 0)]);
      }
    }
    return ws;
  }
  void from_workspace(const Workspace& ws) {
    IC1 = ws.IC1;
    IC2 = ws.IC2;
    removal_cost = ws.removal_cost;
    const size_t clusters = std::min(ws.NC.size(), centre_rows());
    auto copy_out = [clusters](auto& to, const auto& from) {
      std::copy_n(from.begin(), clusters, to.begin());
    };
    copy_out(NC, ws.NC);
    copy_out(wss, ws.wss);
    copy_out(removal_factor, ws.removal_factor);
    copy_out(addition_factor, ws.addition_factor);
    copy_out(last_update_step, ws.last_update_step);
    copy_out(updated_in_quick, ws.updated_in_quick);
    copy_out(live_until, ws.live_until);
    for (size_t l = 0; l < clusters; ++l) {
      for (size_t j = 0; j < static_cast<size_t>(std::max(n, 0)); ++j) {
        C[matrix_index(l, j, centre_rows(), 0)] = ws.centre(l, j);
      }
    }
    ifault = ws.ifault;
    stop_reason = ws.stop_reason;
    passes = ws.passes;
  }

  int32_t m, n, k;
  std::vector<float> points, C;
  std::vector<int32_t> IC1, IC2, NC, last_update_step, updated_in_quick, live_until;
  std::vector<float> removal_factor, addition_factor, removal_cost, wss;
  int32_t ifault = kUnsetInt;
  StopReason stop_reason = StopReason::kInterrupted;
  int32_t passes = 0;
  int32_t steps_without_transfer = 0;
};

constexpr QuickTransferEnd kSettled = QuickTransferEnd::kSettled;

// Every point and centre on a line (n = 1).
Problem on_a_line(const std::vector<float>& xs, const std::vector<float>& centres) {
  Rows point_rows, centre_rows;
  for (const float x : xs) point_rows.push_back({x});
  for (const float c : centres) centre_rows.push_back({c});
  return Problem(static_cast<int32_t>(xs.size()), 1, static_cast<int32_t>(centres.size()),
                 point_rows, centre_rows);
}

// --- Hand-worked runs -------------------------------------------------------------------------

// Points x1..x5 = 6, 3, 14, 2, 1 and initial centres 1, 2, 15 (n = 1, k = 3). Worked from the
// rules; 11/3 and 2/3 stand for their nearest floats.
//
// Initial assignment (d1, d2 as floats, then cluster 3 against the second distance):
//   x1=6:  d1=25, d2=16 -> 2 nearest, 1 second; d3=81 >= 25, abandoned.       (2, 1)
//   x2=3:  d1=4,  d2=1  -> (2, 1); d3=144 abandoned.                          (2, 1)
//   x3=14: d1=169, d2=144 -> (2, 1); d3=1 < 144 -> 3 nearest, 2 second.       (3, 2)
//   x4=2:  d1=1, d2=0 -> (2, 1); d3 abandoned.                                (2, 1)
//   x5=1:  d1=0, d2=1 -> (1, 2); d3 abandoned.                                (1, 2)
// Clusters {x5}, {x1, x2, x4}, {x3}: centres 1, 11/3, 14; af = 1/2, 3/4, 1/2;
// rf = BIG, 3/2, BIG.
//
// Optimal-transfer pass 1 (every cluster live, every removal cost recomputed):
//   x1: D = (6 - 11/3)^2 * 3/2 = 8.17; R = 25 * 1/2 = 12.5 (cluster 3: 64 >= bound 25).
//       No move, IC2 = 1.
//   x2: D = 0.667; R = 4 * 1/2 = 2. No move.
//   x3: alone in cluster 3, skipped.
//   x4: D = (2 - 11/3)^2 * 3/2 = 4.17; R = 1 * 1/2 = 0.5 < D: x4 moves from 2 to 1.
//       Centres: cluster 2 (11/3 * 3 - 2) / 2 = 4.5 (the rounding error of 11/3 is lost in
//       the last division), cluster 1 (1 + 2) / 2 = 1.5. Sizes 2, 2, 1; af(1) = af(2) = 2/3,
//       rf(1) = rf(2) = 2. last_update_step(1, 2) = 4, live_until(1, 2) = 5 + 4 = 9.
//   x5: D = (1 - 1.5)^2 * 2 = 0.5; R = (1 - 4.5)^2 * 2/3 = 8.17. No move, IC2 = 2.
//   End of pass: live_until = 4, 4, 1; steps without a transfer: 1.
//
// Quick-transfer stage (last_update_step = 4, 4, -1):
//   visit 1, x1 (2 -> 1?): 1 <= 4, removal cost (6 - 4.5)^2 * 2 = 4.5; bound 4.5 / (2/3) =
//       6.75; S = (6 - 1.5)^2 = 20.25 >= bound, stays.
//   visit 2, x2: removal cost (3 - 4.5)^2 * 2 = 4.5, bound 6.75, S = (3 - 1.5)^2 = 2.25 < bound:
//       x2 moves from 2 to 1. Cluster 2 = {x1}, centre (4.5 * 2 - 3) / 1 = 6, rf = BIG, af = 1/2;
//       cluster 1 = {x2, x4, x5}, centre (1.5 * 2 + 3) / 3 = 2, rf = 3/2, af = 3/4.
//       last_update_step(1, 2) = 2 + 5 = 7.
//   visit 3, x3: alone.
//   visit 4, x4 (1 -> 2?): 4 <= 7, removal cost 0; bound 0, S = 16 stays.
//   visit 5, x5: removal cost (1 - 2)^2 * 3/2 = 1.5; bound 3, S = 25 stays.
//   visit 6, x1: alone now.
//   visit 7, x2: 7 <= 7, removal cost (3 - 2)^2 * 3/2 = 1.5; 7 >= 7 for both clusters, so no
//       test. Five visits without a transfer: the stage ends.
//
// Optimal-transfer pass 2 (clusters 1 and 2 live for the whole pass, cluster 3 not; stored
// removal costs used since last_update_step is 0):
//   x1 alone; x2: D = 1.5, R = (3 - 6)^2 * 1/2 = 4.5; x3 alone; x4: D = 0, R = 8;
//   x5: D = 1.5, R = 12.5. No move; the fifth step without a transfer ends the run, ifault 0,
//   before the end of the pass (live_until and updated_in_quick keep their values).
// Final: clusters {x2, x4, x5}, {x1}, {x3}; centres 2, 6, 14; wss 1 + 0 + 1 = 2, 0, 0.
TEST(KmeansHandWorked, TransfersInBothStages) {
  Problem run = on_a_line({6, 3, 14, 2, 1}, {1, 2, 15});
  run.cluster(10);
  EXPECT_EQ(run.ifault, 0);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{2, 1, 3, 1, 1}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{1, 2, 2, 2, 2}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{3, 1, 1}));
  EXPECT_EQ(bits(run.C), bits({2.0f, 6.0f, 14.0f}));
  EXPECT_EQ(bits(run.wss), bits({2.0f, 0.0f, 0.0f}));
  // x3 was never examined: its removal cost was never computed.
  EXPECT_EQ(bits(run.removal_cost), bits({4.5f, 1.5f, kUnset, 0.0f, 1.5f}));
  EXPECT_EQ(bits(run.removal_factor), bits({1.5f, kBig, kBig}));
  EXPECT_EQ(bits(run.addition_factor), bits({0.75f, 0.5f, 0.5f}));
  EXPECT_EQ(run.live_until, (std::vector<int32_t>{6, 6, 1}));
  EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(run.last_update_step, (std::vector<int32_t>{0, 0, 0}));
}

// Points x1..x7 = 12, 2, 4, 10, 15, 15, 1 and initial centres 7, 15, 14 (n = 1, k = 3).
//
// Initial assignment: x1 (3, 2); x2, x3, x4, x7 (1, 3); x5, x6 (2, 3). Clusters
// {x2, x3, x4, x7}, {x5, x6}, {x1}: centres 4.25, 15, 12 (all exact), sizes 4, 2, 1.
//
// Pass 1: x1 alone. x2: D = 5.0625 * 4/3 = 6.75, R = 100 * 1/2 = 50, no move. x3: D = 0.083,
//   R = 32, no move. x4: D = 33.0625 * 4/3 = 44.08, R = (10 - 12)^2 * 1/2 = 2: x4 moves from 1
//   to 3. Centres 7/3 and 11; live_until(1, 3) = 7 + 4 = 11. x5, x6: D = 0, no move. x7: no
//   move. End of pass: live_until = 11 - 7, 8 - 7, 11 - 7 = 4, 1, 4; steps without a
//   transfer: 3 (x5, x6, x7).
// Quick transfer: last_update_step = 4, -1, 4. Visits 1 to 3 are tested and move nothing;
//   visit 4 (x4) recomputes its removal cost but, at 4 >= 4 for both clusters, is not tested;
//   visits 5 to 7 are not tested either. Seven visits, no transfer: steps without a transfer
//   stays 3.
// Pass 2: x1 (4th step), x2 (5th), x3 (6th) move nothing; at x4 (7th step) cluster 2 is skipped
//   as a candidate (neither x4's cluster 3 nor cluster 2 is live: 4 >= 4, 4 >= 1), and the
//   pass ends there with ifault 0, before its end-of-pass update.
TEST(KmeansHandWorked, StepsWithoutTransferCountAcrossPasses) {
  const std::vector<float> xs = {12, 2, 4, 10, 15, 15, 1};
  const std::vector<float> centres = {7, 15, 14};
  const float seven_thirds = 0x1.2aaaaap+1f;  // float(7 / 3)

  Problem run = on_a_line(xs, centres);
  run.cluster(10);
  EXPECT_EQ(run.ifault, 0);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{3, 1, 1, 3, 2, 2, 1}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{2, 3, 3, 1, 3, 3, 3}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{3, 2, 2}));
  EXPECT_EQ(run.live_until, (std::vector<int32_t>{4, 1, 4}));
  EXPECT_EQ(bits(run.C), bits({seven_thirds, 15.0f, 11.0f}));
  // Cluster 1: (2 - c)^2 + (4 - c)^2 + (1 - c)^2 with c = float(7/3), rounded at each addition.
  EXPECT_EQ(bits(run.wss), bits({0x1.2aaaaap+2f, 0.0f, 2.0f}));

  // The same problem with one pass: same assignment, but the limit is reached.
  Problem one_pass = on_a_line(xs, centres);
  one_pass.cluster(1);
  EXPECT_EQ(one_pass.ifault, 2);
  EXPECT_EQ(one_pass.IC1, run.IC1);
  EXPECT_EQ(one_pass.IC2, run.IC2);
  EXPECT_EQ(bits(one_pass.C), bits(run.C));

  // No pass at all: the initial assignment, its means and sums of squares
  // (5.0625 + 0.0625 + 33.0625 + 10.5625 = 48.75 for cluster 1).
  Problem no_pass = on_a_line(xs, centres);
  no_pass.cluster(0);
  EXPECT_EQ(no_pass.ifault, 2);
  EXPECT_EQ(no_pass.IC1, (std::vector<int32_t>{3, 1, 1, 1, 2, 2, 1}));
  EXPECT_EQ(no_pass.IC2, (std::vector<int32_t>{2, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(no_pass.NC, (std::vector<int32_t>{4, 2, 1}));
  EXPECT_EQ(bits(no_pass.C), bits({4.25f, 15.0f, 12.0f}));
  EXPECT_EQ(bits(no_pass.wss), bits({48.75f, 0.0f, 0.0f}));
  EXPECT_EQ(no_pass.last_update_step, (std::vector<int32_t>{-1, -1, -1}));

  // The stages one by one, from the state that the set-up leaves (that of no_pass).
  Problem staged = no_pass;
  staged.optimal_pass();
  EXPECT_EQ(staged.steps_without_transfer, 3);
  EXPECT_EQ(staged.quick_stage(), kSettled);
  EXPECT_EQ(staged.steps_without_transfer, 3);
  staged.last_update_step = {0, 0, 0};
  // x5 to x7 are not examined again: a stored removal cost that would make x5 move is not read.
  staged.removal_cost[4] = 1e30f;
  staged.optimal_pass();
  EXPECT_EQ(staged.steps_without_transfer, 7);
  EXPECT_EQ(staged.IC1, run.IC1);
  EXPECT_EQ(staged.live_until, (std::vector<int32_t>{4, 1, 4}));
}

// Points 0, 2, 4, 5, 10 and centres 0, 6 (k = 2). Initial clusters {0, 2}, {4, 5, 10} with
// centres 1 and 19/3. Pass 1: x3 = 4 has D = (4 - 19/3)^2 * 3/2 = 8.17 > R = 9 * 2/3 = 6 and
// moves to cluster 1 (centres 2 and 7.5); x4 = 5 has D = 2.5^2 * 2 = 12.5 > R = 9 * 3/4 = 6.75
// and moves too (centres 2.75 and 10; cluster 2 now has one point). The quick-transfer stage
// moves nothing, and with two clusters the run ends after it, ifault 0 even with iter = 1,
// before last_update_step is cleared.
TEST(KmeansHandWorked, TwoClustersEndAfterTheFirstQuickTransfer) {
  Problem run = on_a_line({0, 2, 4, 5, 10}, {0, 6});
  run.cluster(1);
  EXPECT_EQ(run.ifault, 0);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{1, 1, 1, 1, 2}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{2, 2, 2, 2, 1}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{4, 1}));
  EXPECT_EQ(bits(run.C), bits({2.75f, 10.0f}));
  EXPECT_EQ(bits(run.wss), bits({14.75f, 0.0f}));
  EXPECT_EQ(run.last_update_step, (std::vector<int32_t>{4, 4}));
}

// Points 0, 10, 20, 21 with k = 3 = m - 1 and centres 0, 10, 20. x2 = 10 is at exactly the
// second distance (100) from centre 3, which therefore does not become its second cluster.
// The first pass examines only x3 and x4 (the others are alone) and moves nothing, so the m-th
// step ends the run with ifault 0 before any quick-transfer stage or end-of-pass update.
TEST(KmeansHandWorked, FirstPassWithoutTransferEndsTheRun) {
  Problem run = on_a_line({0, 10, 20, 21}, {0, 10, 20});
  run.cluster(10);
  EXPECT_EQ(run.ifault, 0);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{1, 2, 3, 3}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{2, 1, 2, 2}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{1, 1, 2}));
  EXPECT_EQ(bits(run.C), bits({0.0f, 10.0f, 20.5f}));
  EXPECT_EQ(bits(run.wss), bits({0.0f, 0.0f, 0.5f}));
  EXPECT_EQ(run.last_update_step, (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(run.live_until, (std::vector<int32_t>{5, 5, 5}));
}

// --- Result codes 3 and 1 ---------------------------------------------------------------------

TEST(KmeansResultCode, OutOfRangeKWritesNothing) {
  struct Case {
    int32_t m;
    int32_t k;
  };
  const Case cases[] = {{4, 1}, {4, 4}, {4, 5}, {4, 0}, {4, -1}, {0, 2}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m=" << c.m << " k=" << c.k);
    const std::vector<float> xs(static_cast<size_t>(c.m), 1.0f);
    Problem run = on_a_line(xs, std::vector<float>(5, 0.0f));
    run.k = c.k;
    const Problem before = run;
    run.cluster(10);
    EXPECT_EQ(run.ifault, 3);
    EXPECT_EQ(run.IC1, before.IC1);
    EXPECT_EQ(run.IC2, before.IC2);
    EXPECT_EQ(run.NC, before.NC);
    EXPECT_EQ(bits(run.C), bits(before.C));
    EXPECT_EQ(bits(run.wss), bits(before.wss));
    EXPECT_EQ(bits(run.removal_factor), bits(before.removal_factor));
    EXPECT_EQ(run.last_update_step, before.last_update_step);
  }
}

// An empty cluster after the initial assignment: clusters before it hold their means, it holds
// zeros, later ones their undivided sums; wss untouched.
TEST(KmeansResultCode, EmptyClusterAfterInitialAssignment) {
  struct Case {
    const char* name;
    Rows points;
    Rows centres;
    std::vector<int32_t> ic1, ic2, nc;
    std::vector<float> c;  // column by column
  };
  const Case cases[] = {
      {"every point nearer centre 1",
       {{0, 0}, {1, 2}, {2, 4}},
       {{0, 0}, {100, 100}},
       {1, 1, 1},
       {2, 2, 2},
       {3, 0},
       {1, 0, 2, 0}},
      {"every point nearer centre 2",
       {{0, 0}, {1, 2}, {2, 4}},
       {{100, 100}, {0, 0}},
       {2, 2, 2},
       {1, 1, 1},
       {0, 3},
       {0, 3, 0, 6}},
      // x = 0, 1 go to cluster 1 (second 3); x = 10, 12 to cluster 3 (second 1).
      {"k = 3 with cluster 2 empty",
       {{0, 0}, {1, 1}, {10, 10}, {12, 12}},
       {{0, 0}, {50, 50}, {11, 11}},
       {1, 1, 3, 3},
       {3, 3, 1, 1},
       {2, 0, 2},
       {0.5f, 0, 22, 0.5f, 0, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem run(static_cast<int32_t>(c.points.size()), 2, static_cast<int32_t>(c.centres.size()),
                c.points, c.centres);
    run.cluster(10);
    EXPECT_EQ(run.ifault, 1);
    EXPECT_EQ(run.IC1, c.ic1);
    EXPECT_EQ(run.IC2, c.ic2);
    EXPECT_EQ(run.NC, c.nc);
    EXPECT_EQ(bits(run.C), bits(c.c));
    EXPECT_EQ(bits(run.wss), bits(std::vector<float>(run.wss.size(), kUnset)));
  }
}

// With no coordinates every distance is 0: every point is nearest to cluster 1 and, each later
// cluster tying with the best, ends with the last cluster as its second.
TEST(KmeansResultCode, NoCoordinates) {
  Problem run(4, 0, 3, Rows(4), Rows(3));
  run.cluster(10);
  EXPECT_EQ(run.ifault, 1);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{3, 3, 3, 3}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{4, 0, 0}));
}

// --- Initial assignment -----------------------------------------------------------------------

// The nearest and second clusters of the point (0, 0) for a few sets of centres. Every point of
// the problem is that same point, so later clusters stay empty (ifault 1), which does not
// matter here.
TEST(KmeansInitialAssignment, TiesAndRounding) {
  struct Case {
    const char* name;
    Rows centres;
    int32_t ic1, ic2;
    std::vector<float> point = {0, 0};
  };
  const float tiny = 0x1p-13f;   // (1, tiny) is at 1 + 2^-26, which rounds to 1 as a float
  const float tinier = 0x1p-14f;  // (1, tinier) is at 1 + 2^-28
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"equal to centres 1 and 2: 1 stays nearest", {{1, 0}, {-1, 0}, {5, 0}}, 1, 2},
      {"cluster 3 equal to the best becomes second", {{1, 0}, {3, 0}, {-1, 0}}, 1, 3},
      {"cluster 3 equal to the second changes nothing", {{1, 0}, {2, 0}, {-2, 0}}, 1, 2},
      {"d1 and d2 compared as floats", {{1, tiny}, {1, 0}, {5, 0}}, 1, 2},
      {"the best distance is the float d1", {{1, tiny}, {2, 0}, {1, 0}}, 1, 3},
      {"later distances are not rounded", {{2, 0}, {3, 0}, {1, tinier}, {1, 0}}, 4, 3},
      {"NaN distances: every comparison fails", {{1, 0}, {2, 0}, {3, 0}}, 1, 3, {nan, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t k = static_cast<int32_t>(c.centres.size());
    Problem run(k + 1, 2, k, Rows(static_cast<size_t>(k + 1), c.point), c.centres);
    run.cluster(0);
    EXPECT_EQ(run.IC1[0], c.ic1);
    EXPECT_EQ(run.IC2[0], c.ic2);
  }
}

// --- Optimal-transfer stage, from a state set by hand -------------------------------------------

// Points 0, 2, -2, 2, 10 (n = 1) in clusters {x1, x2} (centre 1), {x3}, {x4}, {x5} (centres
// -2, 2, 10), as the set-up leaves them. For x1 = 0: removal cost (0 - 1)^2 * 2 = 2; cost of
// adding it to cluster 2 or 3: 4 * 1/2 = 2; to cluster 4: 100 * 1/2 = 50.
Problem hand_set_state() {
  Problem run = on_a_line({0, 2, -2, 2, 10}, {1, -2, 2, 10});
  run.IC1 = {1, 1, 2, 3, 4};
  run.IC2 = {2, 3, 1, 1, 1};
  run.NC = {2, 1, 1, 1};
  run.removal_factor = {2.0f, kBig, kBig, kBig};
  run.addition_factor = {0x1.555556p-1f, 0.5f, 0.5f, 0.5f};  // 2/3, 1/2, 1/2, 1/2
  run.last_update_step = {-1, -1, -1, -1};
  run.updated_in_quick = {1, 1, 1, 1};
  return run;
}

// x1 alone is examined: the count starts one short of m, so the stage returns right after it.
TEST(OptimalTransfer, EqualCostsKeepTheEarlierCandidateAndThePoint) {
  struct Case {
    int32_t second_before, second_after;
  };
  // Clusters 2 and 3 cost the same: the second cluster wins if it is one of them, otherwise
  // the lower number. Equal to the removal cost, neither causes a transfer.
  const Case cases[] = {{2, 2}, {3, 3}, {4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "second cluster before: " << c.second_before);
    Problem run = hand_set_state();
    run.IC2[0] = c.second_before;
    run.steps_without_transfer = run.m - 1;
    run.optimal_pass();
    EXPECT_EQ(run.IC1[0], 1);
    EXPECT_EQ(run.IC2[0], c.second_after);
    EXPECT_EQ(bits(run.removal_cost), bits({2.0f, kUnset, kUnset, kUnset, kUnset}));
    EXPECT_EQ(run.steps_without_transfer, run.m);
    // Left early: the end-of-pass updates did not run.
    EXPECT_EQ(run.live_until, (std::vector<int32_t>{6, 6, 6, 6}));
    EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{1, 1, 1, 1}));
  }
}

// When x1's own cluster is not live, only live clusters join its second cluster (4) as
// candidates.
TEST(OptimalTransfer, LiveSetLimitsTheCandidates) {
  struct Case {
    std::vector<int32_t> live_until;
    int32_t second_after;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, 4},  // nothing live: only the second cluster
      {{1, 1, 2, 1}, 3},  // cluster 3 live for point 1
      {{1, 2, 2, 1}, 2},  // clusters 2 and 3 live: the lower number wins
      {{2, 1, 1, 1}, 2},  // own cluster live: every cluster is a candidate
  };
  for (const Case& c : cases) {
    Problem run = hand_set_state();
    run.IC2[0] = 4;
    run.updated_in_quick = {0, 0, 0, 0};
    run.live_until = c.live_until;
    run.steps_without_transfer = run.m - 1;
    run.optimal_pass();
    EXPECT_EQ(run.IC1[0], 1);
    EXPECT_EQ(run.IC2[0], c.second_after);
  }
}

// A whole pass. Cluster 1 not changed in this pass (last_update_step 0): x1 uses its stored
// removal cost 2.5, which exceeds the cost 2 of cluster 2, so x1 moves: cluster 1 keeps x2 alone
// (centre (1 * 2 - 0) / 1 = 2, removal factor BIG), cluster 2 becomes {x1, x3} (centre
// (-2 + 0) / 2 = -1). Then x2, x4, x5 are alone; x3 (cluster 2, now live) has removal cost
// (-2 + 1)^2 * 2 = 2 against (-2 - 2)^2 * 1/2 = 8 for cluster 1 and 3, and stays, its second
// cluster 1 (cluster 3 ties and does not replace it). Four steps since the transfer.
TEST(OptimalTransfer, StoredRemovalCostAndATransferOutOfAPair) {
  Problem run = hand_set_state();
  run.last_update_step = {0, 0, 0, 0};
  run.updated_in_quick = {0, 0, 0, 0};
  run.live_until = {1, 1, 1, 1};
  run.removal_cost[0] = 2.5f;
  run.optimal_pass();
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{2, 1, 2, 3, 4}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{1, 3, 1, 1, 1}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{1, 2, 1, 1}));
  EXPECT_EQ(bits(run.C), bits({2.0f, -1.0f, 2.0f, 10.0f}));
  EXPECT_EQ(bits(run.removal_factor), bits({kBig, 2.0f, kBig, kBig}));
  EXPECT_EQ(bits(run.addition_factor), bits({0.5f, 0x1.555556p-1f, 0.5f, 0.5f}));
  EXPECT_EQ(bits(run.removal_cost), bits({2.5f, kUnset, 2.0f, kUnset, kUnset}));
  EXPECT_EQ(run.last_update_step, (std::vector<int32_t>{1, 1, 0, 0}));
  EXPECT_EQ(run.steps_without_transfer, 4);
  // End of the pass: 5 + 1 - 5 for the two changed clusters, 1 - 5 for the others.
  EXPECT_EQ(run.live_until, (std::vector<int32_t>{1, 1, -4, -4}));
  EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{0, 0, 0, 0}));
}

// --- Quick-transfer stage, from the same state ---------------------------------------------------

// last_update_step(1) = 2: cluster 1 changed at x2's step of the pass. Visit 1 (x1, second
// cluster 2): 1 <= 2, removal cost 2; bound 2 / (1/2) = 4 and S = 4 reaches it: x1 stays.
// Visit 2 (x2, second cluster 3 at distance 0): its removal cost is recomputed (2 <= 2), but
// with 2 >= 2 and cluster 3 unchanged it is not tested and stays. Visits 3 to 5 are lone points.
TEST(QuickTransfer, EqualityKeepsThePointAndUnchangedClustersAreNotTested) {
  Problem run = hand_set_state();
  run.updated_in_quick = {0, 0, 0, 0};
  run.last_update_step = {2, -1, -1, -1};
  run.steps_without_transfer = 3;
  EXPECT_EQ(run.quick_stage(), kSettled);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{1, 1, 2, 3, 4}));
  EXPECT_EQ(bits(run.removal_cost), bits({2.0f, 2.0f, kUnset, kUnset, kUnset}));
  EXPECT_EQ(run.steps_without_transfer, 3);
  EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{0, 0, 0, 0}));
}

// As above, but cluster 3 changed at step 3: at visit 2, x2 is tested (bound 2 / (1/2) = 4,
// S = 0) and moves to cluster 3 (centres 0 and 2; stamps 2 + 5 = 7). Visit 4: x4 in cluster 3,
// removal cost 0, bound 0, stays. Visit 7: x2 again, removal cost recomputed (7 <= 7) to 0, not
// tested (7 >= 7 for both clusters). Five visits without a transfer end the stage there.
TEST(QuickTransfer, TransferStampsBothClusters) {
  Problem run = hand_set_state();
  run.updated_in_quick = {0, 0, 0, 0};
  run.last_update_step = {2, -1, 3, -1};
  run.steps_without_transfer = 3;
  EXPECT_EQ(run.quick_stage(), kSettled);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{1, 3, 2, 3, 4}));
  EXPECT_EQ(run.IC2, (std::vector<int32_t>{2, 1, 1, 1, 1}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{1, 1, 2, 1}));
  EXPECT_EQ(bits(run.C), bits({0.0f, -2.0f, 2.0f, 10.0f}));
  EXPECT_EQ(bits(run.removal_factor), bits({kBig, kBig, 2.0f, kBig}));
  EXPECT_EQ(bits(run.addition_factor), bits({0.5f, 0.5f, 0x1.555556p-1f, 0.5f}));
  EXPECT_EQ(bits(run.removal_cost), bits({2.0f, 0.0f, kUnset, 0.0f, kUnset}));
  EXPECT_EQ(run.last_update_step, (std::vector<int32_t>{7, -1, 7, -1}));
  EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{1, 0, 1, 0}));
  EXPECT_EQ(run.steps_without_transfer, 0);
}

// --- Moves decided by infinities and NaN ---------------------------------------------------------

// 0, 3e38, 1, -3e38 (a = 3e38 as a float) from the centres 0.5 and 0 that dealing them to two
// clusters gives. Initial assignment: x1 -> (2, 1); x2 and x4 are at infinite float distance
// from both, so (1, 2); x3 -> (1, 2). Clusters {x2, x3, x4} (centre (a + 1 - a) / 3 = 0) and
// {x1} (centre 0).
// Pass 1: x2: D = a^2 * 3/2 (stored as inf), R = a^2 * 1/2 < D: x2 moves to cluster 2 (centres
// -a/2 and a/2). x3: D = (a/2)^2 * 2, R = (a/2)^2 * 2/3 < D: x3 moves to cluster 2 (centres -a
// and a/3; clusters {x4}, {x1, x2, x3}). Both clusters last changed at step 3.
// Quick-transfer visit 1, x1 in cluster 2 (1 <= 3): removal cost (a/3)^2 * 3/2 overflows to inf,
// so the bound inf / (1/2) is infinite and S(x1, 1) = a^2 is below it: the move would be made on
// an infinite bound. x1 stays and the stage ends there.
Problem overflowing() { return on_a_line({0, 3e38f, 1, -3e38f}, {0.5f, 0}); }

// inf, 7, 4, inf, 5, 4, inf from the centres inf, 6, 4. Initial clusters {x1, x4, x7} (centre
// inf), {x2, x5} (6), {x3, x6} (4). The removal costs of x1, x4 and x7 are NaN ((inf - inf)^2).
// Pass 1 moves only x5 (D = 2, R = 2/3) to cluster 3: centres inf, 7, 13/3; cluster 1 is never
// changed, clusters 2 and 3 last at step 5.
// Quick-transfer visit 1, x1 (1 > -1, cost not recomputed: NaN): tested since 1 < 5, the bound
// NaN / (1/2) is NaN, which no partial sum reaches: x1 stays and the stage ends there.
Problem infinite() { return on_a_line({kInf, 7, 4, kInf, 5, 4, kInf}, {kInf, 6, 4}); }

// The final centres of `run`: the means of its clusters, summed in point order (n = 1).
std::vector<float> means_on_a_line(const Problem& run) {
  std::vector<float> means;
  for (int32_t l = 0; l < run.k; ++l) {
    float sum = 0.0f;
    for (int32_t i = 0; i < run.m; ++i) {
      if (run.IC1[i] == l + 1) sum = static_cast<float>(double{sum} + double{run.points[i]});
    }
    means.push_back(static_cast<float>(double{sum} / static_cast<double>(run.NC[l])));
  }
  return means;
}

TEST(QuickTransferNonFinite, AMoveOnAnInfiniteOrNaNBoundEndsTheRun) {
  constexpr float a = 3e38f;
  struct Case {
    const char* name;
    Problem (*make)();
    std::vector<int32_t> IC1, NC;
    std::vector<float> means;
  } cases[] = {
      {"overflowing", overflowing, {2, 2, 2, 1}, {1, 3}, {-a, a / 3}},
      {"infinite", infinite, {1, 2, 3, 1, 3, 3, 1}, {3, 1, 3}, {kInf, 7, 13.0f / 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage on its own, after the set-up and one optimal-transfer pass.
    Problem stage = c.make();
    stage.cluster(0);
    stage.steps_without_transfer = 0;
    stage.optimal_pass();
    ASSERT_LT(stage.steps_without_transfer, stage.m);
    const std::vector<int32_t> IC2_before = stage.IC2;
    EXPECT_EQ(stage.quick_stage(), QuickTransferEnd::kNonFiniteTransfer);
    EXPECT_EQ(stage.IC1, c.IC1);
    EXPECT_EQ(stage.IC2, IC2_before);
    EXPECT_EQ(stage.updated_in_quick, std::vector<int32_t>(c.NC.size(), 0));

    // The whole run: one pass, ifault 2, the final centres the means of the final clusters.
    Problem run = c.make();
    run.cluster(1000);
    EXPECT_EQ(run.ifault, 2);
    EXPECT_EQ(run.stop_reason, StopReason::kNonFiniteTransfer);
    EXPECT_EQ(run.passes, 1);
    EXPECT_EQ(run.IC1, c.IC1);
    EXPECT_EQ(run.NC, c.NC);
    EXPECT_EQ(bits(run.C), bits(c.means));
    EXPECT_EQ(bits(run.C), bits(means_on_a_line(run)));
  }
}

// 0, 2, NaN, 10 in clusters {x1, x2} (centre 1) and {x3, x4} (centre NaN), both last changed
// at step 2. Visit 1: x1's removal cost is recomputed, 1 * 2 = 2, a finite bound 2 / (2/3) = 3;
// S(x1, 2) = (0 - NaN)^2 is NaN, which never reaches the bound. The move would be made on a NaN
// distance: x1 stays, with its new removal cost, and the stage ends there.
TEST(QuickTransferNonFinite, AMoveOnANaNDistanceEndsTheStage) {
  Problem run = on_a_line({0, 2, std::numeric_limits<float>::quiet_NaN(), 10},
                          {1, std::numeric_limits<float>::quiet_NaN()});
  run.IC1 = {1, 1, 2, 2};
  run.IC2 = {2, 2, 1, 1};
  run.NC = {2, 2};
  run.removal_factor = {2.0f, 2.0f};
  run.addition_factor = {0x1.555556p-1f, 0x1.555556p-1f};
  run.last_update_step = {2, 2};
  run.updated_in_quick = {0, 0};
  run.steps_without_transfer = 1;
  EXPECT_EQ(run.quick_stage(), QuickTransferEnd::kNonFiniteTransfer);
  EXPECT_EQ(run.IC1, (std::vector<int32_t>{1, 1, 2, 2}));
  EXPECT_EQ(run.NC, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(bits(run.removal_cost), bits({2.0f, kUnset, kUnset, kUnset}));
  EXPECT_EQ(run.steps_without_transfer, 1);
  EXPECT_EQ(run.updated_in_quick, (std::vector<int32_t>{0, 0}));
}

// --- Long quick-transfer stages on ordinary data ---------------------------------------------

// m points drawn uniformly from [0, 1) on a line (24-bit fractions), from the given seed.
std::vector<float> uniform_line(int32_t m, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> points(static_cast<size_t>(m));
  for (float& x : points) x = static_cast<float>(rng() >> 8) * 0x1p-24f;
  return points;
}

// 20 000 points of the uniform line, the first 20 as the initial centres.
struct UniformLine {
  static constexpr int32_t m = 20000, k = 20;
  UniformLine() { ws.set_centres(points.data()); }
  std::vector<float> points = uniform_line(m, 3);
  Workspace ws{m, 1, k};
};

// The centres as the end of a run forms them from IC1: coordinate sums in point order, each
// addition in double precision rounded when stored, divided by the sizes; and the sizes, which
// must add up to m.
void expect_means_of_their_points(const Workspace& ws, const std::vector<float>& points) {
  const size_t m = static_cast<size_t>(ws.m()), n = static_cast<size_t>(ws.n());
  const size_t k = static_cast<size_t>(ws.k());
  std::vector<int32_t> sizes(k, 0);
  std::vector<float> sums(k * n, 0.0f);
  for (size_t i = 0; i < m; ++i) {
    ASSERT_GE(ws.IC1[i], 1);
    ASSERT_LE(ws.IC1[i], ws.k());
    const size_t l = static_cast<size_t>(ws.IC1[i] - 1);
    sizes[l] += 1;
    for (size_t j = 0; j < n; ++j) {
      sums[l * n + j] = static_cast<float>(double{sums[l * n + j]} + double{points[i * n + j]});
    }
  }
  EXPECT_EQ(ws.NC, sizes);
  for (size_t l = 0; l < k; ++l) {
    for (size_t j = 0; j < n; ++j) {
      const float mean = static_cast<float>(double{sums[l * n + j]} / sizes[l]);
      EXPECT_EQ(std::bit_cast<uint32_t>(ws.centre(l, j)), std::bit_cast<uint32_t>(mean))
          << "cluster " << l + 1 << " coordinate " << j + 1;
    }
  }
}

// 20 000 points of the uniform line, the first 20 as initial centres: one of its
// quick-transfer stages makes over 100 * m visits before m in a row move nothing, and the run
// goes on to converge. A give-up at 100 * m visits would have ended it with ifault 2.
TEST(QuickTransferLongStages, OrdinaryDataGoOnToConverge) {
  constexpr int32_t m = UniformLine::m, k = UniformLine::k;
  UniformLine line;
  const std::vector<float>& points = line.points;
  Workspace& ws = line.ws;
  kmeans_cluster(ws, points.data(), 1000);
  EXPECT_GT(ws.longest_quick_stage, 100 * int64_t{m});
  EXPECT_LT(ws.longest_quick_stage, kQuickVisitsPerPoint * int64_t{m});
  EXPECT_EQ(ws.ifault, 0);
  EXPECT_EQ(ws.stop_reason, StopReason::kConverged);
  // Every point ends nearest its own centre, as a converged run leaves it.
  for (int32_t i = 0; i < m; ++i) {
    const double own = double{points[i]} - double{ws.centre(ws.IC1[i] - 1, 0)};
    for (int32_t l = 0; l < k; ++l) {
      const double other = double{points[i]} - double{ws.centre(l, 0)};
      ASSERT_LE(own * own, other * other * (1 + 1e-6) + 1e-12) << "point " << i;
    }
  }
}

// A chain of points on a line between two lumps, for a quick-transfer stage that makes one
// transfer per sweep: `lump` points at 0 (cluster 1) and `lump` points at `far` (cluster 2),
// then the `chain` points in cluster 2, rightmost first. A point x between the means a and b
// of the clusters moves from 2 to 1 when S(x, 1) x n1 / (n1 + 1) < S(x, 2) x n2 / (n2 - 1),
// that is when it lies left of the balance point where both sides are equal. Each transfer
// moves both means right, and with them the balance point: the chain's points are placed so
// that the leftmost lies left of the first balance point and each next one between the balance
// points before and after the transfer of the one before it. That one has the higher number, so
// each sweep has passed the next one already when it makes its transfer. (The balance points
// depend on the chain's points still in cluster 2: the placing is repeated until it settles.)
// The margins, half a step of the balance point, are thousands of times the rounding of the
// centres.
std::vector<float> chain_between_lumps(int32_t lump, int32_t chain, float far) {
  auto balance = [](double n1, double a, double n2, double b) {
    const double w1 = std::sqrt(n1 / (n1 + 1)), w2 = std::sqrt(n2 / (n2 - 1));
    return (w1 * a + w2 * b) / (w1 + w2);
  };
  std::vector<float> c(static_cast<size_t>(chain), far / 2);
  for (int round = 0; round < 20; ++round) {
    double n1 = lump, sum1 = 0, n2 = lump + chain, sum2 = double{far} * lump;
    for (const float x : c) sum2 += x;
    std::vector<float> placed(c.size());
    for (size_t t = 0; t < c.size(); ++t) {
      const double before = balance(n1, sum1 / n1, n2, sum2 / n2);
      n1 += 1, sum1 += c[t], n2 -= 1, sum2 -= c[t];
      const double after = balance(n1, sum1 / n1, n2, sum2 / n2);
      if (t == 0) placed[0] = static_cast<float>(before - (after - before) / 2);
      if (t + 1 < c.size()) placed[t + 1] = static_cast<float>((before + after) / 2);
    }
    c = placed;
  }
  std::vector<float> points(static_cast<size_t>(lump), 0.0f);
  points.insert(points.end(), static_cast<size_t>(lump), far);
  points.insert(points.end(), c.rbegin(), c.rend());
  return points;
}

// A stage that one transfer per sweep keeps going for some 1 600 sweeps, and then settles: the
// last guard must let it (a guard of 1 000 visits per point would not). The chain of 1 600 points between lumps of 4 000; the initial centres
// 0 and 1.8 times the chain's leftmost point put every chain point in cluster 2. The first pass
// moves the leftmost point (the last one visited), and the quick-transfer stage each next one,
// a sweep apart, until the whole chain is in cluster 1: the second chain point (number m - 1)
// moves at visit m - 1, each later one m - 1 visits after the one before, and m visits without a
// transfer end the stage.
TEST(QuickTransferLongStages, OneTransferPerSweepGoesOnToSettle) {
  constexpr int32_t lump = 4000, chain = 1600, m = 2 * lump + chain;
  const std::vector<float> points = chain_between_lumps(lump, chain, 8000.0f);
  const float centres[] = {0.0f, 1.8f * points.back()};
  Workspace ws(m, 1, 2);
  ws.set_centres(centres);
  kmeans_cluster(ws, points.data(), 10);
  EXPECT_EQ(ws.longest_quick_stage, int64_t{m - 1} * (chain - 1) + m);
  EXPECT_EQ(ws.ifault, 0);
  EXPECT_EQ(ws.stop_reason, StopReason::kConverged);
  EXPECT_EQ(ws.passes, 1);
  EXPECT_EQ(ws.NC, (std::vector<int32_t>{lump + chain, lump}));
  expect_means_of_their_points(ws, points);
}

// With a guard of two visits per point, the uniform line's first stage that does not settle in
// two sweeps gives up: the run ends there with ifault 2, from endless transfers, that stage the
// longest at exactly 2 * m visits; the centres and sizes are formed from the assignment as it
// stands, as at every end of the iterations.
TEST(QuickTransferLongStages, AStageThatGivesUpEndsTheRunWithItsMeans) {
  constexpr int32_t m = UniformLine::m;
  UniformLine line;
  const std::vector<float>& points = line.points;
  Workspace& ws = line.ws;
  kmeans_cluster(ws, points.data(), 1000, best_kernels(), 2);
  EXPECT_EQ(ws.ifault, 2);
  EXPECT_EQ(ws.stop_reason, StopReason::kEndlessTransfers);
  EXPECT_EQ(ws.longest_quick_stage, 2 * int64_t{m});
  EXPECT_GE(ws.passes, 1);
  expect_means_of_their_points(ws, points);
}

// A give-up that falls on a visit which makes a transfer ends the run just as one on a visit
// that moves nothing. The chain of OneTransferPerSweepGoesOnToSettle with the last of its points
// to move put at the end (number m): the first pass moves the leftmost point (now number m - 1),
// the quick-transfer stage the second (number m - 2) at visit m - 2 and each later one m - 1
// visits after the one before, up to the last but one (number 2 * lump + 1), and the last one
// chain - 1 visits after that, at visit (chain - 2) * m. A guard of chain - 2 visits per point
// gives up at that very visit, the transfer made: every chain point is in cluster 1.
TEST(QuickTransferLongStages, AGiveUpOnAVisitThatMovesAPointEndsTheRun) {
  constexpr int32_t lump = 4000, chain = 1600, m = 2 * lump + chain;
  std::vector<float> points = chain_between_lumps(lump, chain, 8000.0f);
  std::rotate(points.begin() + 2 * lump, points.begin() + 2 * lump + 1, points.end());
  const float centres[] = {0.0f, 1.8f * points[m - 2]};
  Workspace ws(m, 1, 2);
  ws.set_centres(centres);
  kmeans_cluster(ws, points.data(), 10, best_kernels(), chain - 2);
  EXPECT_EQ(ws.ifault, 2);
  EXPECT_EQ(ws.stop_reason, StopReason::kEndlessTransfers);
  EXPECT_EQ(ws.longest_quick_stage, int64_t{chain - 2} * m);
  EXPECT_EQ(ws.passes, 1);
  EXPECT_EQ(ws.NC, (std::vector<int32_t>{lump + chain, lump}));
  expect_means_of_their_points(ws, points);
}

// A caller's interrupt poll stops the run: asked before every pass and after every sweep of a
// quick-transfer stage. The uniform line's first stage makes more than two sweeps, so a poll
// that says yes on its third call (before the first pass, after the first sweep, after the
// second) stops the run in that stage, one pass made.
TEST(KmeansInterrupt, ThePollStopsTheRun) {
  UniformLine line;
  const std::vector<float>& points = line.points;
  Workspace& ws = line.ws;
  int polls = 0;
  ws.interrupt_context = &polls;
  ws.interrupt_poll = [](void* context) { return ++*static_cast<int*>(context) > 2; };
  kmeans_cluster(ws, points.data(), 1000);
  EXPECT_EQ(ws.stop_reason, StopReason::kInterrupted);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(ws.passes, 1);
}

// Why a run stopped, for each of the ends that give no clustering or an unfinished one: the pass
// limit (no pass at all, or one pass where the run needs two), k out of range, an empty cluster
// after the initial assignment, and an interrupt before the first pass.
TEST(KmeansStopReason, EachEndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<float> xs, centres;
    int32_t k;  // clusters the run is asked for
    int32_t iter;
    bool interrupt;  // the poll says yes from its first call
    int32_t ifault;  // -1: not looked at (an interrupted run leaves it unspecified)
    StopReason reason;
    int32_t passes;
  };
  // The seven-point line of StepsWithoutTransferCountAcrossPasses converges in its second pass.
  const std::vector<float> seven = {12, 2, 4, 10, 15, 15, 1};
  const Case cases[] = {
      {"no pass allowed", seven, {7, 15, 14}, 3, 0, false, 2, StopReason::kIterationLimit, 0},
      {"one pass where two are needed", seven, {7, 15, 14}, 3, 1, false, 2,
       StopReason::kIterationLimit, 1},
      {"a negative pass limit", seven, {7, 15, 14}, 3, -5, false, 2, StopReason::kIterationLimit,
       0},
      {"enough passes", seven, {7, 15, 14}, 3, 10, false, 0, StopReason::kConverged, 2},
      {"k = 1", seven, {7}, 1, 10, false, 3, StopReason::kClusterCount, 0},
      {"k = m", {1, 2, 3}, {1, 2, 3}, 3, 10, false, 3, StopReason::kClusterCount, 0},
      {"cluster 3 empty", {0, 1, 2, 3}, {0, 3, 100}, 3, 10, false, 1, StopReason::kEmptyCluster,
       0},
      {"interrupted before the first pass", seven, {7, 15, 14}, 3, 10, true, -1,
       StopReason::kInterrupted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem problem = on_a_line(c.xs, c.centres);
    Workspace ws(problem.m, 1, c.k);
    ws.set_centres(c.centres.data());
    ws.passes = -1;
    if (c.interrupt) ws.interrupt_poll = [](void*) { return true; };
    kmeans_cluster(ws, problem.points.data(), c.iter);
    if (c.ifault >= 0) {
      EXPECT_EQ(ws.ifault, c.ifault);
    }
    EXPECT_EQ(ws.stop_reason, c.reason);
    EXPECT_EQ(ws.passes, c.passes);
  }
}

// The progress a poll reads, worked by hand on a line (k = 2, so one pass, ending after its
// quick-transfer stage). {0, 4, 5, 9} from 2 and 7: the pass moves 4 (it saves 2 x 2^2 = 8 and
// costs 2/3 x 3^2 = 6), the stage nothing. {11, 10, 6, 9, 0, 2} from 11 and 9: the pass moves 9
// (4/3 x 4.75^2 against 2/3 x 1.5^2); then the stage moves 6 out of {6, 0, 2}, mean 8/3
// (3/2 x (10/3)^2 against 3/4 x 4^2).
TEST(KmeansProgress, CountsTheTransfersOfEachStage) {
  struct Case {
    std::vector<float> points, centres;
    int64_t optimal, quick;
  };
  const Case cases[] = {
      {{0, 4, 5, 9}, {2, 7}, 1, 0},
      {{11, 10, 6, 9, 0, 2}, {11, 9}, 1, 1},
  };
  for (const Case& c : cases) {
    Workspace ws(static_cast<int32_t>(c.points.size()), 1, 2);
    ws.set_centres(c.centres.data());
    kmeans_cluster(ws, c.points.data(), 10);
    EXPECT_EQ(ws.ifault, 0);
    EXPECT_EQ(ws.passes_finished, 1);
    EXPECT_EQ(ws.optimal_transfers, c.optimal) << c.points.size() << " points";
    EXPECT_EQ(ws.quick_transfers, c.quick) << c.points.size() << " points";
  }
}

// Between passes every pass made is finished; inside a quick-transfer stage, all but the one
// under way. The counts only grow, and a run that settled finished every pass it made.
TEST(KmeansProgress, PassesFinishedAtEachPoll) {
  constexpr int32_t m = 2000, k = 8;
  const std::vector<float> points = uniform_line(m, 5);
  Workspace ws(m, 1, k);
  ws.set_centres(points.data());
  struct Seen {
    const Workspace* ws;
    int64_t transfers = 0;
    bool ok = true;
  } seen{&ws};
  ws.interrupt_context = &seen;
  ws.interrupt_poll = [](void* context) {
    Seen& s = *static_cast<Seen*>(context);
    const int32_t finished = s.ws->passes_finished, made = s.ws->passes;
    const int64_t transfers = s.ws->optimal_transfers + s.ws->quick_transfers;
    s.ok &= (finished == made || finished == made - 1) && transfers >= s.transfers;
    s.transfers = transfers;
    return false;
  };
  kmeans_cluster(ws, points.data(), 1000);
  ASSERT_EQ(ws.ifault, 0);
  EXPECT_TRUE(seen.ok);
  EXPECT_GT(ws.passes, 2);
  EXPECT_EQ(ws.passes_finished, ws.passes);
  EXPECT_GT(ws.optimal_transfers, 0);
  EXPECT_GT(ws.quick_transfers, 0);
}

// --- Properties on random data ------------------------------------------------------------------

constexpr int kRandomProblems = 400;

// Gaussian blobs around k0 random centres, with the first k points as initial centres. Wide
// problems have points longer than a cache line (16 to 45 coordinates).
Problem random_problem(std::mt19937& rng, bool wide = false) {
  const int32_t n = wide ? 16 + static_cast<int32_t>(rng() % 30) : 1 + static_cast<int32_t>(rng() % 6);
  const int32_t k = 2 + static_cast<int32_t>(rng() % 9);
  const int32_t m = k + 1 + static_cast<int32_t>(rng() % 200);
  const int32_t blobs = 1 + static_cast<int32_t>(rng() % 12);
  std::uniform_real_distribution<float> where(-50.0f, 50.0f);
  std::normal_distribution<float> spread(0.0f, 1.0f + static_cast<float>(rng() % 10));
  Rows blob_centres(static_cast<size_t>(blobs));
  for (auto& b : blob_centres) {
    for (int32_t j = 0; j < n; ++j) b.push_back(where(rng));
  }
  Rows point_rows;
  for (int32_t i = 0; i < m; ++i) {
    const auto& b = blob_centres[rng() % blob_centres.size()];
    std::vector<float> row;
    for (int32_t j = 0; j < n; ++j) row.push_back(b[static_cast<size_t>(j)] + spread(rng));
    point_rows.push_back(row);
  }
  const Rows centre_rows(point_rows.begin(), point_rows.begin() + k);
  return Problem(m, n, k, point_rows, centre_rows);
}

double squared_distance_to(const Problem& run, int32_t i, int32_t l) {
  double sum = 0.0;
  for (int32_t j = 0; j < run.n; ++j) {
    const double d =
        double{run.points[matrix_index(i, j, run.m, run.n)]} - double{run.C[matrix_index(l, j, run.k, run.n)]};
    sum += d * d;
  }
  return sum;
}

TEST(KmeansProperties, RandomProblems) {
  std::mt19937 rng(136);
  int converged = 0;
  for (int problem = 0; problem < kRandomProblems; ++problem) {
    SCOPED_TRACE(testing::Message() << "problem " << problem);
    Problem run = random_problem(rng, problem % 8 == 0);
    run.cluster(50);
    ASSERT_TRUE(run.ifault == 0 || run.ifault == 2) << run.ifault;
    converged += run.ifault == 0;

    // Sizes add up to m and match IC1; IC2 is another cluster.
    std::vector<int32_t> counted(static_cast<size_t>(run.k), 0);
    for (int32_t i = 0; i < run.m; ++i) {
      ASSERT_GE(run.IC1[i], 1);
      ASSERT_LE(run.IC1[i], run.k);
      ASSERT_GE(run.IC2[i], 1);
      ASSERT_LE(run.IC2[i], run.k);
      ASSERT_NE(run.IC1[i], run.IC2[i]);
      counted[run.IC1[i] - 1] += 1;
    }
    ASSERT_EQ(run.NC, counted);

    // Centres are the means of their points and wss their sums of squares, summed in point
    // order with single-precision storage.
    std::vector<float> means(run.C.size(), 0.0f);
    std::vector<float> wss(run.wss.size(), 0.0f);
    for (int32_t j = 0; j < run.n; ++j) {
      for (int32_t i = 0; i < run.m; ++i) {
        float& c = means[matrix_index(run.IC1[i] - 1, j, run.k, run.n)];
        c = static_cast<float>(double{c} + double{run.points[matrix_index(i, j, run.m, run.n)]});
      }
      for (int32_t l = 0; l < run.k; ++l) {
        float& c = means[matrix_index(l, j, run.k, run.n)];
        c = static_cast<float>(double{c} / run.NC[l]);
      }
      for (int32_t i = 0; i < run.m; ++i) {
        const int32_t l = run.IC1[i] - 1;
        const double d = double{run.points[matrix_index(i, j, run.m, run.n)]} -
                         double{means[matrix_index(l, j, run.k, run.n)]};
        wss[l] = static_cast<float>(double{wss[l]} + d * d);
      }
    }
    ASSERT_EQ(bits(run.C), bits(means));
    ASSERT_EQ(bits(run.wss), bits(wss));

    // A converged partition is a fixed point: moving any one point to another cluster does not
    // lower the total within-cluster sum of squares by more than rounding.
    if (run.ifault != 0) continue;
    for (int32_t i = 0; i < run.m; ++i) {
      const int32_t p = run.IC1[i] - 1;
      if (run.NC[p] == 1) continue;
      const double removal = squared_distance_to(run, i, p) * run.NC[p] / (run.NC[p] - 1);
      for (int32_t l = 0; l < run.k; ++l) {
        if (l == p) continue;
        const double addition = squared_distance_to(run, i, l) * run.NC[l] / (run.NC[l] + 1);
        ASSERT_GE(addition, removal - 1e-6 * (removal + addition))
            << "point " << i + 1 << " from " << p + 1 << " to " << l + 1;
      }
    }
  }
  EXPECT_GT(converged, kRandomProblems * 9 / 10);
}

// Points on a small grid of integers, so that distances and costs are often equal, and k up to
// half of m, so that some clusters keep a single point; the first k points are the centres.
Problem grid_problem(std::mt19937& rng) {
  const int32_t n = 1 + static_cast<int32_t>(rng() % 4);
  const int32_t m = 8 + static_cast<int32_t>(rng() % 120);
  const int32_t k = 2 + static_cast<int32_t>(rng() % static_cast<uint32_t>(m / 2 - 1));
  Rows point_rows;
  for (int32_t i = 0; i < m; ++i) {
    std::vector<float> row;
    for (int32_t j = 0; j < n; ++j) row.push_back(static_cast<float>(rng() % 4));
    point_rows.push_back(row);
  }
  const Rows centre_rows(point_rows.begin(), point_rows.begin() + k);
  return Problem(m, n, k, point_rows, centre_rows);
}

// The bounds of the quick-transfer stage and the removal costs it leaves pending change no
// result: runs with the bounds switched off (every tested visit forms its sums) end the same,
// bit for bit, on ties, clusters of one point, values that overflow, infinities and NaN, and on
// blobs; so do the removal costs that the rules can still read (those of points in clusters of
// two or more: formed where pending, by the optimal-transfer step that reads them or at the end
// of the run).
TEST(QuickBounds, SwitchedOffGiveTheSameRuns) {
  std::mt19937 rng(2026);
  std::vector<Problem> problems = {overflowing(), infinite()};
  for (int i = 0; i < 60; ++i) problems.push_back(grid_problem(rng));
  for (int i = 0; i < 40; ++i) problems.push_back(random_problem(rng, i % 4 == 0));
  int stages = 0;
  for (size_t index = 0; index < problems.size(); ++index) {
    SCOPED_TRACE(testing::Message() << "problem " << index);
    const Problem& problem = problems[index];
    Workspace on = problem.to_workspace();
    Workspace off = problem.to_workspace();
    off.quick_bounds_on = false;
    const std::vector<float> points = problem.row_major();
    kmeans_cluster(on, points.data(), 50);
    kmeans_cluster(off, points.data(), 50);
    stages += on.passes > 1;
    ASSERT_EQ(on.ifault, off.ifault);
    ASSERT_EQ(on.stop_reason, off.stop_reason);
    ASSERT_EQ(on.passes, off.passes);
    ASSERT_EQ(on.IC1, off.IC1);
    ASSERT_EQ(on.IC2, off.IC2);
    ASSERT_EQ(on.NC, off.NC);
    std::vector<float> on_centres(on.k() * on.n()), off_centres(off.k() * off.n());
    on.get_centres(on_centres.data());
    off.get_centres(off_centres.data());
    ASSERT_EQ(bits(on_centres), bits(off_centres));
    ASSERT_EQ(bits(on.wss), bits(off.wss));
    if (on.ifault == 1) continue;
    for (int32_t i = 0; i < on.m(); ++i) {
      if (on.NC[on.IC1[i] - 1] == 1) continue;
      const float a = on.removal_cost[i], b = off.removal_cost[i];
      ASSERT_TRUE(std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) ||
                  (std::isnan(a) && std::isnan(b)))
          << "point " << i << ": " << a << " against " << b;
    }
  }
  // Many of them reach a quick-transfer stage and a second pass.
  EXPECT_GT(stages, static_cast<int>(problems.size()) / 3);
}

// Shifting the quick-transfer stamps between sweeps changes nothing else: the same run with the
// smallest stamp limit (a shift after every sweep) and with the usual one.
TEST(QuickTransfer, ShiftedStampsGiveTheSameRun) {
  std::mt19937 rng(2024);
  std::vector<Problem> problems = {overflowing(), infinite()};
  for (int i = 0; i < 20; ++i) problems.push_back(random_problem(rng));
  bool shifted = false;
  for (size_t index = 0; index < problems.size(); ++index) {
    SCOPED_TRACE(testing::Message() << "problem " << index);
    Problem usual = problems[index];
    usual.cluster(0);  // leaves the state the first pass starts from
    if (usual.ifault == 1) continue;
    Problem tight = usual;
    for (int pass = 0; pass < 20; ++pass) {
      usual.optimal_pass();
      tight.optimal_pass();
      if (usual.steps_without_transfer == usual.m) break;
      const QuickTransferEnd end = usual.quick_stage();
      ASSERT_EQ(tight.quick_stage(2 * int64_t{tight.m}), end);
      shifted = shifted || usual.last_update_step != tight.last_update_step;
      ASSERT_EQ(usual.IC1, tight.IC1);
      ASSERT_EQ(usual.IC2, tight.IC2);
      ASSERT_EQ(usual.NC, tight.NC);
      ASSERT_EQ(bits(usual.C), bits(tight.C));
      ASSERT_EQ(bits(usual.removal_cost), bits(tight.removal_cost));
      ASSERT_EQ(usual.updated_in_quick, tight.updated_in_quick);
      ASSERT_EQ(usual.steps_without_transfer, tight.steps_without_transfer);
      if (end != kSettled) break;
      usual.last_update_step.assign(usual.last_update_step.size(), 0);
      tight.last_update_step.assign(tight.last_update_step.size(), 0);
    }
  }
  EXPECT_TRUE(shifted);
}

}  // namespace
}  // namespace as136::engine

namespace as136::engine {

// A target shows by its name in the test's output.
void PrintTo(const KernelTarget& target, std::ostream* out) { *out << target.name; }

namespace {

// The bits of each value, every NaN as one pattern. When both operands of an addition are NaN,
// which one the sum carries is not fixed (the compiler may swap the operands of a sum), so a
// NaN distance can carry either sign; a NaN removal cost only ever fails comparisons, and NaN is
// reported without its sign.
std::vector<uint32_t> nan_folded_bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (const float v : values) {
    out.push_back(std::isnan(v) ? 0x7FC00000u : std::bit_cast<uint32_t>(v));
  }
  return out;
}

// Random problems, some with NaN, infinities and values near the float maximum, run on each
// target's kernels and on the portable ones: every output is the same, bit for bit (a NaN
// removal cost up to its sign and payload, see above). A target whose instructions this
// processor lacks shows as skipped.
class KmeansOnEveryTarget : public testing::TestWithParam<KernelTarget> {};

TEST_P(KmeansOnEveryTarget, SameRunAsThePortableKernels) {
  if (GetParam().kernels == nullptr) {
    GTEST_SKIP() << "this processor does not run the " << GetParam().name << " kernels";
  }
  std::mt19937 rng(99);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 3.4e38f,
                            -3.4e38f, 1.7e38f};
  for (int index = 0; index < 150; ++index) {
    SCOPED_TRACE(testing::Message() << "problem " << index);
    Problem problem = random_problem(rng);
    if (index % 3 == 0) {
      for (int changes = 1 + static_cast<int>(rng() % 3); changes > 0; --changes) {
        problem.points[rng() % problem.points.size()] = specials[rng() % std::size(specials)];
      }
    } else if (index % 3 == 1) {
      for (float& v : problem.points) v *= 1e36f;  // sums of squares overflow
    }
    Problem portable = problem;
    portable.cluster(30, portable_kernels());
    Problem run = problem;
    run.cluster(30, *GetParam().kernels);
    ASSERT_EQ(run.ifault, portable.ifault);
    ASSERT_EQ(run.stop_reason, portable.stop_reason);
    ASSERT_EQ(run.passes, portable.passes);
    ASSERT_EQ(run.IC1, portable.IC1);
    ASSERT_EQ(run.IC2, portable.IC2);
    ASSERT_EQ(run.NC, portable.NC);
    ASSERT_EQ(bits(run.C), bits(portable.C));
    ASSERT_EQ(bits(run.wss), bits(portable.wss));
    ASSERT_EQ(nan_folded_bits(run.removal_cost), nan_folded_bits(portable.removal_cost));
  }
}

// Every target but the portable one, which the test compares them with.
std::vector<KernelTarget> targets_besides_portable() {
  std::vector<KernelTarget> targets = kernel_targets();
  targets.erase(targets.begin());
  return targets;
}

INSTANTIATE_TEST_SUITE_P(Kernels, KmeansOnEveryTarget,
                         testing::ValuesIn(targets_besides_portable()),
                         [](const testing::TestParamInfo<KernelTarget>& info) {
                           return std::string(info.param.name);
                         });

// A run that leaves the sums of squares out gives every other result of the run that forms
// them, bit for bit, and wss all zero wherever the run would have formed them. Wide problems
// (which use the column buffer when the sums are formed) and overflowing data included.
TEST(KmeansSumsOfSquares, LeavingThemOutChangesNoOtherResult) {
  std::mt19937 rng(61);
  for (int index = 0; index < 120; ++index) {
    SCOPED_TRACE(testing::Message() << "problem " << index);
    Problem problem = random_problem(rng, index % 2 == 0);
    if (index % 5 == 4) {
      for (float& v : problem.points) v *= 1e36f;
    }
    const std::vector<float> points = problem.row_major();
    Workspace formed = problem.to_workspace(SumsOfSquares::kFormed);
    Workspace left_out = problem.to_workspace(SumsOfSquares::kLeftOut);
    kmeans_cluster(formed, points.data(), 30);
    kmeans_cluster(left_out, points.data(), 30);
    ASSERT_EQ(left_out.ifault, formed.ifault);
    ASSERT_EQ(left_out.passes, formed.passes);
    ASSERT_EQ(left_out.IC1, formed.IC1);
    ASSERT_EQ(left_out.IC2, formed.IC2);
    ASSERT_EQ(left_out.NC, formed.NC);
    ASSERT_EQ(nan_folded_bits(left_out.removal_cost), nan_folded_bits(formed.removal_cost));
    for (size_t l = 0; l < static_cast<size_t>(problem.k); ++l) {
      for (size_t j = 0; j < static_cast<size_t>(problem.n); ++j) {
        ASSERT_EQ(std::bit_cast<uint32_t>(left_out.centre(l, j)),
                  std::bit_cast<uint32_t>(formed.centre(l, j)));
      }
      if (formed.ifault == 1) {
        EXPECT_EQ(std::bit_cast<uint32_t>(left_out.wss[l]), std::bit_cast<uint32_t>(formed.wss[l]));
      } else {
        EXPECT_EQ(left_out.wss[l], 0.0f);
      }
    }
  }
  // Without the sums there is no column buffer to make.
  EXPECT_LT(workspace_bytes(1000, 40, 5, SumsOfSquares::kLeftOut), workspace_bytes(1000, 40, 5));
  EXPECT_EQ(workspace_bytes(1000, 4, 5, SumsOfSquares::kLeftOut), workspace_bytes(1000, 4, 5));
}

}  // namespace
}  // namespace as136::engine

namespace as136::engine {
namespace {

// The size of a run's arrays is known before any of them exists: nothing for no points and no
// clusters, the per-point arrays alone for k <= 0, and sizes far beyond any machine for the
// largest dimensions, without wrapping around.
TEST(WorkspaceBytes, GrowsWithEachDimensionAndNeverWraps) {
  EXPECT_EQ(workspace_bytes(0, 0, 0), 0u);
  EXPECT_EQ(workspace_bytes(-5, -5, -5), 0u);
  // IC1, IC2, removal_cost, the two quick-transfer bounds and the pending-cost flag.
  EXPECT_EQ(workspace_bytes(1000, 2147483647, 0), 1000u * 21);
  EXPECT_GT(workspace_bytes(6, 2, 2147483647), uint64_t{2147483647} * 28);
  EXPECT_GT(workspace_bytes(2147483647, 2147483647, 2147483647), uint64_t{1} << 62);
  // A workspace of the size asked for can be made, and its per-point and per-cluster arrays
  // hold m and k entries.
  const Workspace ws(100, 20, 3);
  EXPECT_EQ(ws.IC1.size(), 100u);
  EXPECT_EQ(ws.NC.size(), 3u);
  EXPECT_GT(workspace_bytes(100, 20, 3), workspace_bytes(100, 20, 2));
}

}  // namespace
}  // namespace as136::engine
