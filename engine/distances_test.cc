#include "engine/distances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/kmeans.h"

namespace as136::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// Ends a test that ran every kernel of this machine: on a processor without AVX2 that kernel was
// left out, which shows as a skip rather than as a pass.
void skip_if_avx2_was_left_out() {
  const std::vector<Kernel> kernels = available_kernels();
  if (std::find(kernels.begin(), kernels.end(), Kernel::kAvx2) == kernels.end()) {
    GTEST_SKIP() << "this processor has no AVX2: its kernel was not tried";
  }
}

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
        EXPECT_EQ(folded(all[l]), folded(plain));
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
  skip_if_avx2_was_left_out();
}

// With no coordinates no partial sum is ever tested: every cluster is accepted, sum 0.
TEST(EarlyAbandonment, NoCoordinatesAlwaysAccepted) {
  const CentreSet set({{}, {}}, 0);
  double sum = 0.0;
  EXPECT_TRUE(below_bound(nullptr, set.view(), 1, 0.0, &sum));
  EXPECT_EQ(sum, 0.0);
}

// Every kernel forms the same sums as the plain loop on random points and centres of every
// width from 0 to 19 coordinates and 1 to 29 clusters, 1 to 7 points at a time.
TEST(DistanceKernels, SameBitsAsThePlainSum) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> value(-1e3f, 1e3f);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 20, k = 1 + rng() % 29, points_count = 1 + rng() % 7;
    std::vector<std::vector<float>> centres(k, std::vector<float>(n));
    for (auto& row : centres) {
      for (float& v : row) v = value(rng);
    }
    const CentreSet set(centres, n);
    std::vector<std::vector<float>> points(points_count, std::vector<float>(n));
    for (auto& row : points) {
      for (float& v : row) v = value(rng);
    }
    for (const Kernel kernel : available_kernels()) {
      select_kernel(kernel);
      for (const std::vector<float>& point : points) {
        std::vector<double> all(set.stride);
        all_distances(point.data(), set.view(), all.data());
        for (size_t l = 0; l < k; ++l) {
          ASSERT_EQ(std::bit_cast<uint64_t>(all[l]),
                    std::bit_cast<uint64_t>(squared_distance(point.data(), set.view(), l)));
        }
      }
    }
  }
  select_kernel(available_kernels().back());
  skip_if_avx2_was_left_out();
}

// Random distances, factors and live sets, with NaN, infinities and values near the maximum
// among the sums and the cheapest cost: every kernel stops the candidate scan where the plain
// rule does, from every starting cluster.
TEST(TransferCandidates, EveryKernelStopsWhereThePlainRuleDoes) {
  std::mt19937 rng(21);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), 1e300, 0.0};
  for (int round = 0; round < 400; ++round) {
    const size_t k = 2 + rng() % 30;
    const size_t lanes = (k + kCentreLanes - 1) / kCentreLanes * kCentreLanes;
    std::vector<double> distances(lanes);
    std::vector<float> factors(k);
    std::vector<int32_t> live_until(k);
    for (size_t l = 0; l < k; ++l) {
      distances[l] = rng() % 8 == 0 ? specials[rng() % 4] : (rng() % 1000) / 10.0;
      factors[l] = rng() % 20 == 0 ? kMax : 0.5f + (rng() % 50) / 100.0f;
      live_until[l] = static_cast<int32_t>(rng() % 20);
    }
    const TransferCandidates c{distances.data(), factors.data(), live_until.data(), k,
                               rng() % k,        rng() % k,      rng() % 2 == 0,
                               static_cast<int32_t>(rng() % 20)};
    const double best = rng() % 10 == 0 ? specials[rng() % 4] : (rng() % 1000) / 10.0;
    for (size_t from = 0; from <= k; ++from) {
      size_t expected = k;
      for (size_t l = from; l < k && expected == k; ++l) {
        const bool candidate = l != c.own && l != c.second &&
                               (c.every_cluster || c.step < live_until[l]);
        const double bound = best / static_cast<double>(factors[l]);
        if (candidate && !(distances[l] < bound) && distances[l] >= bound) continue;
        if (candidate) expected = l;
      }
      for (const Kernel kernel : available_kernels()) {
        select_kernel(kernel);
        ASSERT_EQ(next_candidate(c, from, best), expected)
            << "kernel " << int(kernel) << " round " << round << " from " << from;
      }
    }
  }
  select_kernel(available_kernels().back());
  skip_if_avx2_was_left_out();
}

// One run of quick-transfer visits on a random state: points with NaN, infinities and values
// near the maximum, clusters of one point, stamps before, at and after the visits' steps.
struct QuickRunCase {
  QuickRunCase(std::mt19937& rng, size_t m_in, size_t n_in, size_t k_in)
      : m(m_in), n(n_in), k(k_in) {
    const float specials[] = {kNaN, kInf, -kInf, kMax, 0.0f};
    std::vector<std::vector<float>> centres(k, std::vector<float>(n));
    for (auto& row : centres) {
      for (float& v : row) v = static_cast<float>(static_cast<int>(rng() % 21) - 10);
    }
    if (n > 0 && rng() % 4 == 0) centres[rng() % k][rng() % n] = specials[rng() % 5];
    set = std::make_shared<const CentreSet>(centres, n);
    points.resize(m * n);
    for (float& v : points) {
      v = rng() % 50 == 0 ? specials[rng() % 5] : static_cast<float>(static_cast<int>(rng() % 21) - 10);
    }
    for (size_t i = 0; i < m; ++i) {
      const int32_t p = static_cast<int32_t>(1 + rng() % k);
      int32_t q = static_cast<int32_t>(1 + rng() % k);
      if (q == p) q = p % static_cast<int32_t>(k) + 1;
      IC1.push_back(p);
      IC2.push_back(q);
      removal_cost.push_back(rng() % 10 == 0 ? kNaN : static_cast<float>(rng() % 300));
    }
    for (size_t l = 0; l < k; ++l) {
      NC.push_back(rng() % 5 == 0 ? 1 : static_cast<int32_t>(2 + rng() % 40));
      stamps.push_back(static_cast<int32_t>(rng() % 40));
      removal_factor.push_back(NC.back() == 1 ? kBig : 1.0f + (rng() % 100) / 100.0f);
      addition_factor.push_back(rng() % 10 == 0 ? kMax : 0.5f + (rng() % 50) / 100.0f);
    }
  }
  QuickVisitState state() {
    clusters.assign(1, QuickCluster{});
    for (size_t l = 0; l < k; ++l) {
      clusters.push_back({stamps[l], NC[l], removal_factor[l], addition_factor[l]});
    }
    return QuickVisitState{points.data(), IC1.data(),      IC2.data(),
                           removal_cost.data(), clusters.data(), set->view()};
  }
  std::vector<QuickCluster> clusters;
  size_t m, n, k;
  std::shared_ptr<const CentreSet> set;  // read only: copies share it
  std::vector<float> points, removal_cost, removal_factor, addition_factor;
  std::vector<int32_t> IC1, IC2, NC, stamps;
};

// Every kernel makes the plain visits of a run as the visits made one at a time by the rules
// would: the same number of them (up to the first that moves its point), the same removal
// costs stored and nothing from the moving visit, and for that visit the same sum to its own
// cluster.
TEST(QuickVisits, EveryKernelMakesThePlainVisitsOfTheRules) {
  std::mt19937 rng(34);
  for (int round = 0; round < 600; ++round) {
    // Short points, and long ones whose sums are abandoned a few coordinates at a time.
    const size_t n = round % 3 == 0 ? 20 + rng() % 50 : rng() % 11;
    // Runs of up to 60 visits: several of the batches a kernel forms together.
    const size_t k = 2 + rng() % 9, count = 1 + rng() % 60;
    const size_t m = count + rng() % 5;
    const size_t first = rng() % (m - count + 1);
    const int64_t first_step = rng() % 40;
    const QuickRunCase start(rng, m, n, k);

    // The rules, one visit at a time.
    QuickRunCase ruled = start;
    const Centres c = ruled.set->view();
    size_t expected = count;
    double expected_own = 0.0;
    for (size_t v = 0; v < count && expected == count; ++v) {
      const size_t i = first + v;
      const size_t p = ruled.IC1[i] - 1, q = ruled.IC2[i] - 1;
      const QuickVisit visit = quick_visit(ruled.NC[p], ruled.stamps[p], ruled.stamps[q],
                                           first_step + static_cast<int64_t>(v));
      const float* x = ruled.points.data() + i * n;
      const double own = squared_distance(x, c, p);
      const float cost =
          visit.recompute ? static_cast<float>(own * static_cast<double>(ruled.removal_factor[p]))
                          : ruled.removal_cost[i];
      const double bound =
          static_cast<double>(cost) / static_cast<double>(ruled.addition_factor[q]);
      double sum = 0.0;
      if (visit.test && squared_distance_below(x, c, q, bound, &sum)) {
        expected = v;
        expected_own = own;
      } else {
        ruled.removal_cost[i] = cost;
      }
    }

    for (const Kernel kernel : available_kernels()) {
      select_kernel(kernel);
      QuickRunCase run = start;
      QuickVisitState s = run.state();
      double own = -1.0;
      const size_t plain = plain_quick_visits(s, first, count, first_step, &own);
      SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << " round " << round);
      ASSERT_EQ(plain, expected);
      for (size_t i = 0; i < m; ++i) {
        ASSERT_EQ(folded(run.removal_cost[i]), folded(ruled.removal_cost[i])) << "point " << i;
      }
      if (plain < count) {
        const size_t i = first + plain;
        const size_t p = run.IC1[i] - 1;
        const QuickVisit visit = quick_visit(run.NC[p], run.stamps[p], run.stamps[run.IC2[i] - 1],
                                             first_step + static_cast<int64_t>(plain));
        if (visit.recompute) {
          EXPECT_EQ(folded(own), folded(expected_own));
        }
      }
    }
  }
  select_kernel(available_kernels().back());
  skip_if_avx2_was_left_out();
}

}  // namespace
}  // namespace as136::engine
