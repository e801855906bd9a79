#include "engine/workspace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace as136::engine {
namespace {

constexpr int32_t kPoints = 40, kCoordinates = 3, kClusters = 4;

// A workspace of kPoints random points dealt round robin to kClusters clusters, the centres their
// means, the drifts forgotten: the state the stages start from.
struct Moves {
  std::vector<float> points;
  Workspace ws{kPoints, kCoordinates, kClusters};

  explicit Moves(uint32_t seed, float scale = 1.0f) : points(kPoints * kCoordinates) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(-scale, scale);
    for (float& v : points) v = coordinate(rng);
    for (int32_t i = 0; i < kPoints; ++i) ws.IC1[i] = i % kClusters + 1;
    sum_centres(ws, points.data());
    for (size_t l = 0; l < kClusters; ++l) divide_centre(ws, l);
    for (size_t l = 0; l < kClusters; ++l) {
      ws.addition_factor[l] = addition_factor_of(ws.NC[l]);
      ws.removal_factor[l] = removal_factor_of(ws.NC[l]);
    }
    ws.refresh_copies();
    ws.forget_bounds();
  }

  // Moves point i to cluster q (0-based), keeping IC1 up to date; false if its cluster would
  // empty or it is there already.
  bool move(size_t i, size_t q) {
    const size_t p = static_cast<size_t>(ws.IC1[i] - 1);
    if (p == q || ws.NC[p] < 2) return false;
    transfer_point(ws, points.data() + i * kCoordinates, p, q);
    ws.IC1[i] = static_cast<int32_t>(q + 1);
    return true;
  }
};

// What a bound needs of one moment: every centre, and every cluster's reach and base.
struct Moment {
  std::vector<float> centres;
  std::vector<double> reach, base;
};

Moment moment_of(const Workspace& ws) {
  Moment now{std::vector<float>(kClusters * kCoordinates), ws.drift, ws.drift_base};
  ws.get_centres(now.centres.data());
  return now;
}

// The distance between centre l at two moments, in long double: the differences of floats and
// their squares are exact there to far below any margin of the drifts.
long double distance(const Moment& a, const Moment& b, size_t l) {
  long double sum = 0;
  for (size_t j = 0; j < kCoordinates; ++j) {
    const long double d = static_cast<long double>(a.centres[l * kCoordinates + j]) -
                          b.centres[l * kCoordinates + j];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// For every pair of moments t1 <= t2 of random runs of moves and anchorings, the centre at t2
// lies within reach(t2) - base(t1) of where it stood at t1: that is what lets a bound set at t1
// decide at t2. Runs at ordinary, tiny (subnormal centre moves) and huge scales.
TEST(Drifts, ReachLessBaseCoversEveryMoveSinceAnyEarlierMoment) {
  for (const float scale : {1.0f, 1e-36f, 1e36f}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " seed " << seed);
      Moves run(seed, scale);
      std::mt19937 rng(seed + 100);
      std::vector<Moment> moments = {moment_of(run.ws)};
      int anchorings = 0;
      for (int event = 0; event < 120; ++event) {
        if (rng() % 6 == 0) {
          run.ws.anchor_drifts();
          ++anchorings;
        } else if (!run.move(rng() % kPoints, rng() % kClusters)) {
          continue;
        }
        moments.push_back(moment_of(run.ws));
      }
      ASSERT_GT(anchorings, 5);
      for (size_t t2 = 0; t2 < moments.size(); ++t2) {
        for (size_t t1 = 0; t1 <= t2; ++t1) {
          for (size_t l = 0; l < kClusters; ++l) {
            const long double allowed =
                static_cast<long double>(moments[t2].reach[l + 1]) - moments[t1].base[l + 1];
            ASSERT_GE(allowed, distance(moments[t2], moments[t1], l))
                << "cluster " << l << " from moment " << t1 << " to " << t2;
          }
        }
      }
    }
  }
}

// A centre that goes and comes back loosens the bounds by what is left of its move, not by its
// path: a point moved out and back, again and again, with anchorings between the rounds.
TEST(Drifts, AMoveUndoneLeavesAlmostNothing) {
  Moves run(7);
  const Moment start = moment_of(run.ws);
  long double path = 0;
  for (int round = 0; round < 20; ++round) {
    const Moment before = moment_of(run.ws);
    ASSERT_TRUE(run.move(0, 1));
    path += distance(moment_of(run.ws), before, 0);
    ASSERT_TRUE(run.move(0, 0));
    if (round % 3 == 0) run.ws.anchor_drifts();
  }
  const Moment end = moment_of(run.ws);
  ASSERT_GT(path, 0.1L);
  // What is left: the roundings of the centres' divisions and the outward steps.
  EXPECT_LT(end.reach[1] - start.base[1], 1e-3 * static_cast<double>(path));
  EXPECT_LT(end.reach[2] - start.base[2], 1e-3 * static_cast<double>(path));
  // An untouched cluster keeps reach and base where they were.
  EXPECT_EQ(end.reach[3], start.reach[3]);
  EXPECT_EQ(end.base[4], start.base[4]);
}

// A NaN or infinite coordinate makes the centres it moves NaN or infinite: their drifts are NaN
// from then on, through anchorings and ordinary moves, and the other clusters' stay finite.
// Switched-off bounds have NaN drifts from the start.
TEST(Drifts, NonFiniteMovesAndSwitchedOffBoundsLeaveNaN) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(testing::Message() << "coordinate " << bad);
    Moves run(8);
    run.points[5 * kCoordinates + 1] = bad;  // point 5, in cluster 2
    ASSERT_TRUE(run.move(5, 0));
    for (int step = 0; step < 3; ++step) {
      run.ws.anchor_drifts();
      ASSERT_TRUE(run.move(4 * step + 13, 0));  // finite points of cluster number 2
      for (size_t c : {1, 2}) {
        EXPECT_TRUE(std::isnan(run.ws.drift[c]) && std::isnan(run.ws.drift_base[c]) &&
                    std::isnan(run.ws.drift_travelled[c]))
            << "cluster number " << c;
      }
    }
    EXPECT_TRUE(std::isfinite(run.ws.drift[4]) && std::isfinite(run.ws.drift_base[4]));
  }

  Moves off(9);
  off.ws.quick_bounds_on = false;
  off.ws.forget_bounds();
  ASSERT_TRUE(off.move(3, 1));
  off.ws.anchor_drifts();
  for (size_t c = 1; c <= kClusters; ++c) {
    EXPECT_TRUE(std::isnan(off.ws.drift[c]) && std::isnan(off.ws.drift_base[c]));
  }
}

}  // namespace
}  // namespace as136::engine
