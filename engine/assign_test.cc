#include "engine/assign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/kmeans.h"

namespace as136::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Every target's kernels in turn; a target whose instructions this processor lacks shows as
// skipped.
class EveryKernel : public ::testing::TestWithParam<KernelTarget> {
 protected:
  void SetUp() override {
    if (GetParam().kernels == nullptr) {
      GTEST_SKIP() << "this processor does not run the " << GetParam().name << " kernels";
    }
  }
  const Kernels& kernels() const { return *GetParam().kernels; }
};

// Five centres on a line (k not a whole number of lanes) and points between them, worked by
// hand: 2 lies as far from 1 as from 3, 7.5 as far from 5 as from 10 (the lower number wins).
TEST_P(EveryKernel, NearestCentresAndDistancesOnALine) {
  const std::vector<float> centres = {1, 3, 5, 10, 3};
  const FixedCentres c(centres.data(), 5, 1, kernels());
  const std::vector<float> points = {0, 2, 4.5f, 7.5f, 11, 3};
  std::vector<double> scratch(c.lanes());
  std::vector<int64_t> labels(points.size());
  std::vector<double> nearest(points.size());
  nearest_centres(c, points.data(), points.size(), labels.data(), nearest.data(), scratch.data());
  EXPECT_EQ(labels, (std::vector<int64_t>{0, 0, 2, 2, 3, 1}));
  EXPECT_EQ(nearest, (std::vector<double>{1, 1, 0.25, 6.25, 1, 0}));

  std::vector<double> all(points.size() * 5);
  squared_distances(c, points.data(), points.size(), all.data(), scratch.data());
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t l = 0; l < 5; ++l) {
      const double d = double(points[i]) - double(centres[l]);
      EXPECT_EQ(all[i * 5 + l], d * d) << "point " << i << ", centre " << l;
    }
  }
}

// Two coordinates: S sums both terms; distances only in the points' own rows.
TEST_P(EveryKernel, DistancesSumTheCoordinates) {
  const std::vector<float> centres = {0, 0, 3, 4};
  const FixedCentres c(centres.data(), 2, 2, kernels());
  const std::vector<float> points = {0, 0, 3, 0, 6, 8};
  std::vector<double> scratch(c.lanes());
  std::vector<double> all(3 * 2);
  squared_distances(c, points.data(), 3, all.data(), scratch.data());
  EXPECT_EQ(all, (std::vector<double>{0, 25, 9, 16, 100, 25}));
}

// inf - inf is NaN: the first NaN distance is taken, as numpy's argmin takes it; infinite
// distances alone leave the first centre.
TEST_P(EveryKernel, NaNAndInfiniteDistances) {
  std::vector<double> scratch(4);
  std::vector<int64_t> labels(1);
  const std::vector<float> with_nan = {0, kInf, 5, kInf};
  const FixedCentres c(with_nan.data(), 4, 1, kernels());
  const float at_infinity = kInf;
  nearest_centres(c, &at_infinity, 1, labels.data(), nullptr, scratch.data());
  EXPECT_EQ(labels[0], 1);
  const std::vector<float> far = {-kInf, kInf};
  const FixedCentres d(far.data(), 2, 1, kernels());
  const float zero = 0;
  nearest_centres(d, &zero, 1, labels.data(), nullptr, scratch.data());
  EXPECT_EQ(labels[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::ValuesIn(kernel_targets()),
                         [](const testing::TestParamInfo<KernelTarget>& info) {
                           return std::string(info.param.name);
                         });

// 4096^2 + 1 needs 25 bits: the double total keeps the 1 that a single-precision sum drops.
TEST(SumsOfSquares, TotalInDoubleAndWithinSumsRoundedAtEachAddition) {
  const std::vector<float> points = {4096, 1, 0, 7};
  const std::vector<int32_t> IC1 = {1, 1, 2, 2};
  const std::vector<float> centres = {0, 0};
  EXPECT_EQ(total_squared_distance(points.data(), 4, 1, IC1.data(), centres.data()),
            16777216.0 + 1 + 0 + 49);
  std::vector<float> wss(2, -1.0f);
  within_sums_of_squares(points.data(), 4, 1, 2, IC1.data(), centres.data(), wss.data());
  EXPECT_EQ(wss, (std::vector<float>{16777216.0f, 49.0f}));
}

// The engine's own sums of squares after a run, bit for bit, and the double total close to
// their sum.
TEST(SumsOfSquares, WithinSumsAreTheEngines) {
  constexpr int32_t m = 3000, n = 3, k = 7;
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  std::vector<float> points(size_t{m} * n);
  for (float& v : points) v = normal(random);
  Workspace ws(m, n, k);
  std::vector<float> start(points.begin(), points.begin() + k * n);
  ws.set_centres(start.data());
  kmeans_cluster(ws, points.data(), 50);
  ASSERT_EQ(ws.ifault, 0);
  std::vector<float> centres(size_t{k} * n), wss(k);
  ws.get_centres(centres.data());
  within_sums_of_squares(points.data(), m, n, k, ws.IC1.data(), centres.data(), wss.data());
  EXPECT_EQ(wss, ws.wss);
  double engine_total = 0;
  for (const float w : ws.wss) engine_total += w;
  EXPECT_NEAR(total_squared_distance(points.data(), m, n, ws.IC1.data(), centres.data()),
              engine_total, 1e-4 * engine_total);
}

}  // namespace
}  // namespace as136::engine
