#include "engine/distances.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/kmeans.h"

namespace as136::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// Centres given one row per cluster, in both of the engine's layouts.
struct CentreSet {
  CentreSet(const std::vector<std::vector<float>>& centres, size_t n_in) : n(n_in) {
    stride = (centres.size() + kCentreLanes - 1) / kCentreLanes * kCentreLanes;
    wide_columns = (n + kWideRowLanes - 1) / kWideRowLanes * kWideRowLanes;
    lanes.assign(stride * n, 0.0);
    wide.assign(centres.size() * wide_columns, 0.0);
    for (size_t l = 0; l < centres.size(); ++l) {
      for (size_t j = 0; j < n; ++j) {
        rows.push_back(centres[l][j]);
        lanes[j * stride + l] = centres[l][j];
        wide[l * wide_columns + j] = centres[l][j];
      }
    }
    row_of.push_back(nullptr);
    for (size_t l = 0; l < centres.size(); ++l) row_of.push_back(wide.data() + l * wide_columns);
  }
  Centres view() const {
    return Centres{rows.data(), lanes.data(), stride, wide.data(), wide_columns, row_of.data(), n};
  }
  size_t n, stride, wide_columns;
  std::vector<float> rows;
  std::vector<double> lanes, wide;
  std::vector<const double*> row_of;
};

// The bits of a sum, every NaN as one pattern: when both operands of an addition are NaN, which
// one the sum carries is not fixed, and a NaN sum only ever fails comparisons.
uint64_t folded(double sum) {
  return std::isnan(sum) ? 0x7FF8000000000000u : std::bit_cast<uint64_t>(sum);
}

// The value squared_distance_below stores: the bits of the sum, or "abandoned".
struct Outcome {
  bool accepted;
  uint64_t bits;
  bool operator==(const Outcome&) const = default;
};

Outcome term_by_term(const float* x, const Centres& c, size_t l, double bound) {
  double sum = -1.0;
  const bool accepted = squared_distance_below(x, c, l, bound, &sum);
  return {accepted, accepted ? folded(sum) : 0};
}

Outcome from_full_sum(const float* x, const Centres& c, size_t l, double bound, double full) {
  double sum = full;
  const bool accepted = below_bound(x, c, l, bound, &sum);
  return {accepted, accepted ? folded(sum) : 0};
}

// Deciding from the full sum gives the decision (and the sum) of adding the terms one at a time
// with the test after each, on every kernel: values that overflow, infinities (whose
// differences can be NaN), NaN coordinates, NaN and infinite bounds, bounds equal to a sum.
TEST(EarlyAbandonment, FullSumDecidesAsTermByTerm) {
  const std::vector<std::vector<float>> points = {
      {1, 2, 3},          {kMax, -kMax, 0},   {kInf, 0, 0},     {0, 0, kInf},
      {kNaN, 0, 0},       {0, 0, kNaN},       {-kInf, 1, kInf}, {1e19f, 1e19f, 1e19f},
      {3e38f, 1, -3e38f}, {0x1p-149f, 0, 0},
  };
  const std::vector<std::vector<float>> centres = {
      {0, 0, 0}, {1, 2, 3}, {kInf, 0, 0}, {kNaN, 0, 0}, {-kMax, kMax, 0}, {0, 0, -kInf}, {2, 2, 2},
  };
  const CentreSet set(centres, 3);
  const Centres c = set.view();
  const double bounds[] = {0.0, 1.0, 14.0, 1e38, 1e300, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -1.0};
  for (const Kernel kernel : available_kernels()) {
    select_kernel(kernel);
    for (size_t i = 0; i < points.size(); ++i) {
      std::vector<double> all(set.stride);
      all_distances(points[i].data(), c, all.data());
      for (size_t l = 0; l < centres.size(); ++l) {
        SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << " point " << i
                                        << " centre " << l);
        // The full sums agree with the plain sum, bit for bit, whatever the kernel.
        const double plain = squared_distance(points[i].data(), c, l);
        double job_sum = 0;
        const DistanceJob job{points[i].data(), l, &job_sum};
        distances_of(&job, 1, c);
        EXPECT_EQ(folded(all[l]), folded(plain));
        EXPECT_EQ(folded(job_sum), folded(plain));
        for (const double bound : bounds) {
          EXPECT_EQ(from_full_sum(points[i].data(), c, l, bound, plain),
                    term_by_term(points[i].data(), c, l, bound))
              << "bound " << bound;
        }
        // A bound equal to the sum itself: the cluster is not accepted.
        EXPECT_EQ(from_full_sum(points[i].data(), c, l, plain, plain),
                  term_by_term(points[i].data(), c, l, plain));
      }
    }
  }
  select_kernel(available_kernels().back());
}

// With no coordinates no partial sum is ever tested: every cluster is accepted, sum 0.
TEST(EarlyAbandonment, NoCoordinatesAlwaysAccepted) {
  const CentreSet set({{}, {}}, 0);
  double sum = 0.0;
  EXPECT_TRUE(below_bound(nullptr, set.view(), 1, 0.0, &sum));
  EXPECT_EQ(sum, 0.0);
}

// Every kernel forms the same sums as the plain loop on random points and centres of every
// width from 0 to 19 coordinates and 1 to 29 clusters, in groups of 1 to 7 jobs.
TEST(DistanceKernels, SameBitsAsThePlainSum) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> value(-1e3f, 1e3f);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 20, k = 1 + rng() % 29, jobs_count = 1 + rng() % 7;
    std::vector<std::vector<float>> centres(k, std::vector<float>(n));
    for (auto& row : centres) {
      for (float& v : row) v = value(rng);
    }
    const CentreSet set(centres, n);
    std::vector<std::vector<float>> points(jobs_count, std::vector<float>(n));
    for (auto& row : points) {
      for (float& v : row) v = value(rng);
    }
    for (const Kernel kernel : available_kernels()) {
      select_kernel(kernel);
      std::vector<double> sums(jobs_count);
      std::vector<DistanceJob> jobs;
      for (size_t t = 0; t < jobs_count; ++t) jobs.push_back({points[t].data(), rng() % k, &sums[t]});
      distances_of(jobs.data(), jobs.size(), set.view());
      std::vector<double> all(set.stride);
      all_distances(points[0].data(), set.view(), all.data());
      for (size_t t = 0; t < jobs_count; ++t) {
        ASSERT_EQ(std::bit_cast<uint64_t>(sums[t]),
                  std::bit_cast<uint64_t>(squared_distance(points[t].data(), set.view(),
                                                           jobs[t].cluster)));
      }
      for (size_t l = 0; l < k; ++l) {
        ASSERT_EQ(std::bit_cast<uint64_t>(all[l]),
                  std::bit_cast<uint64_t>(squared_distance(points[0].data(), set.view(), l)));
      }
    }
  }
  select_kernel(available_kernels().back());
}

}  // namespace
}  // namespace as136::engine
