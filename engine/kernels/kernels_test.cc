#include "engine/kernels/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/distances.h"
#include "engine/quick_visit.h"
#include "engine/workspace.h"
#include "port/processor.h"

namespace as136::engine {

// A target shows by its name in the test's output.
void PrintTo(const KernelTarget& target, std::ostream* out) { *out << target.name; }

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

// Values that overflow, infinities (whose differences can be NaN) and NaN coordinates, as
// points and as centres.
const std::vector<std::vector<float>> kSpecialPoints = {
    {1, 2, 3},          {kMax, -kMax, 0},   {kInf, 0, 0},     {0, 0, kInf},
    {kNaN, 0, 0},       {0, 0, kNaN},       {-kInf, 1, kInf}, {1e19f, 1e19f, 1e19f},
    {3e38f, 1, -3e38f}, {0x1p-149f, 0, 0},
};
const std::vector<std::vector<float>> kSpecialCentres = {
    {0, 0, 0}, {1, 2, 3}, {kInf, 0, 0}, {kNaN, 0, 0}, {-kMax, kMax, 0}, {0, 0, -kInf}, {2, 2, 2},
};

// Deciding from the full sum gives the decision (and the sum) of adding the terms one at a time
// with the test after each: on the special values above, with NaN and infinite bounds and
// bounds equal to a sum.
TEST(EarlyAbandonment, FullSumDecidesAsTermByTerm) {
  const CentreSet set(kSpecialCentres, 3);
  const Centres c = set.view();
  const double bounds[] = {0.0, 1.0, 14.0, 1e38, 1e300, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -1.0};
  for (size_t i = 0; i < kSpecialPoints.size(); ++i) {
    const float* x = kSpecialPoints[i].data();
    for (size_t l = 0; l < kSpecialCentres.size(); ++l) {
      SCOPED_TRACE(testing::Message() << "point " << i << " centre " << l);
      const double full = squared_distance(x, c, l);
      for (const double bound : bounds) {
        EXPECT_EQ(from_full_sum(x, c, l, bound, full), term_by_term(x, c, l, bound))
            << "bound " << bound;
      }
      // A bound equal to the sum itself: the cluster is not accepted.
      EXPECT_EQ(from_full_sum(x, c, l, full, full), term_by_term(x, c, l, full));
    }
  }
}

// With no coordinates no partial sum is ever tested: every cluster is accepted, sum 0.
TEST(EarlyAbandonment, NoCoordinatesAlwaysAccepted) {
  const CentreSet set({{}, {}}, 0);
  double sum = 0.0;
  EXPECT_TRUE(below_bound(nullptr, set.view(), 1, 0.0, &sum));
  EXPECT_EQ(sum, 0.0);
}

// Each target's kernels, given as a parameter; a target whose instructions this processor
// lacks shows as skipped.
class EveryTarget : public testing::TestWithParam<KernelTarget> {
 protected:
  void SetUp() override {
    if (GetParam().kernels == nullptr) {
      GTEST_SKIP() << "this processor does not run the " << GetParam().name << " kernels";
    }
  }
  const Kernels& kernels() const { return *GetParam().kernels; }
};

// The special values: every full sum has the bits of the plain sum (NaN as one pattern).
TEST_P(EveryTarget, SpecialValuesGiveThePlainSums) {
  const CentreSet set(kSpecialCentres, 3);
  for (size_t i = 0; i < kSpecialPoints.size(); ++i) {
    std::vector<double> all(set.stride);
    kernels().all_distances(kSpecialPoints[i].data(), set.view(), all.data());
    for (size_t l = 0; l < kSpecialCentres.size(); ++l) {
      EXPECT_EQ(folded(all[l]), folded(squared_distance(kSpecialPoints[i].data(), set.view(), l)))
          << "point " << i << " centre " << l;
    }
  }
}

// The same sums as the plain loop on random points and centres of every width from 0 to 19
// coordinates and 1 to 29 clusters, 1 to 7 points at a time.
TEST_P(EveryTarget, SameBitsAsThePlainSum) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> value(-1e3f, 1e3f);
  for (int round = 0; round < 200; ++round) {
    // Up to 120 clusters: past the 48 lanes of one pass of a kernel, and every remainder.
    const size_t n = rng() % 20, k = 1 + rng() % (round % 2 == 0 ? 29 : 120),
                 points_count = 1 + rng() % 7;
    std::vector<std::vector<float>> centres(k, std::vector<float>(n));
    for (auto& row : centres) {
      for (float& v : row) v = value(rng);
    }
    const CentreSet set(centres, n);
    std::vector<std::vector<float>> points(points_count, std::vector<float>(n));
    for (auto& row : points) {
      for (float& v : row) v = value(rng);
    }
    for (const std::vector<float>& point : points) {
      std::vector<double> all(set.stride);
      kernels().all_distances(point.data(), set.view(), all.data());
      for (size_t l = 0; l < k; ++l) {
        ASSERT_EQ(std::bit_cast<uint64_t>(all[l]),
                  std::bit_cast<uint64_t>(squared_distance(point.data(), set.view(), l)));
      }
    }
  }
}

// Random distances, factors and live sets, with NaN, infinities and values near the maximum
// among the sums and the cheapest cost: the candidate scan stops where the plain rule does,
// from every starting cluster.
TEST_P(EveryTarget, CandidateScanStopsWhereThePlainRuleDoes) {
  std::mt19937 rng(21);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), 1e300, 0.0};
  for (int round = 0; round < 400; ++round) {
    const size_t k = 2 + rng() % (round % 2 == 0 ? 30 : 70);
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
      ASSERT_EQ(kernels().next_candidate(c, from, best), expected)
          << "round " << round << " from " << from;
    }
  }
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
    const size_t entries = quick_table_entries(static_cast<int32_t>(k));
    table_stamp.assign(entries, 0);
    table_drift.assign(entries, 0.0f);
    table_own.assign(entries, 0.0f);
    table_second.assign(entries, 0.0f);
    const QuickMargins margins = quick_margins(n);
    for (size_t l = 0; l < k; ++l) {
      clusters.push_back({stamps[l], NC[l], removal_factor[l], addition_factor[l]});
      const QuickTableEntry entry = quick_table_entry(NC[l], removal_factor[l],
                                                      addition_factor[l], drift[l + 1], margins);
      table_stamp[l] = stamps[l];
      table_drift[l] = entry.drift;
      table_own[l] = entry.own_factor;
      table_second[l] = entry.second_factor;
    }
    return QuickVisitState{points.data(),
                           IC1.data(),
                           IC2.data(),
                           removal_cost.data(),
                           clusters.data(),
                           set->view(),
                           bounds.data(),
                           cost_pending.data(),
                           drift.data(),
                           margins,
                           QuickTables{table_stamp.data(), table_drift.data(), table_own.data(),
                                       table_second.data(), k}};
  }
  // S(x_i, l) and the removal cost that point i's cluster gives it now.
  double sum(size_t i, size_t l) const {
    return squared_distance(points.data() + i * n, set->view(), l);
  }
  float fresh_cost(size_t i) const {
    const size_t p = IC1[i] - 1;
    return static_cast<float>(sum(i, p) * static_cast<double>(removal_factor[p]));
  }
  // The cost that the rules read for point i: formed now where it is pending.
  float cost_read(size_t i) const { return cost_pending[i] ? fresh_cost(i) : removal_cost[i]; }

  // Gives the points bounds that hold, some as tight as a visit leaves them and some looser,
  // clusters that drifted, and flags some costs pending (their stored value then meaningless).
  // A stored cost that is not pending is the one the point's cluster gives it now: the rules
  // read no other.
  void bound(std::mt19937& rng) {
    for (size_t l = 0; l <= k; ++l) drift[l] = rng() % 3 == 0 ? 0.0 : (rng() % 100) / 64.0;
    const QuickMargins margins = quick_margins(n);
    for (size_t i = 0; i < m; ++i) {
      const size_t p = IC1[i] - 1, q = IC2[i] - 1;
      const double loose = rng() % 2 == 0 ? 0.0 : (rng() % 100) / 400.0;
      bounds[i] = quick_bounds_of(sum(i, p) * (1 + loose) * (1 + loose),
                                  sum(i, q) * (1 - loose) * (1 - loose), drift[p + 1],
                                  drift[q + 1], margins);
      cost_pending[i] = rng() % 3 == 0;
      removal_cost[i] = cost_pending[i] ? -1.0f : fresh_cost(i);
    }
  }
  std::vector<QuickCluster> clusters;
  std::vector<int32_t> table_stamp;
  std::vector<float> table_drift, table_own, table_second;
  size_t m, n, k;
  std::shared_ptr<const CentreSet> set;  // read only: copies share it
  std::vector<float> points, removal_cost, removal_factor, addition_factor;
  std::vector<int32_t> IC1, IC2, NC, stamps;
  // No bounds to begin with (an infinite upper bound decides nothing), nothing pending.
  std::vector<PointBounds> bounds = std::vector<PointBounds>(m, PointBounds{kInf, 0.0f});
  std::vector<uint8_t> cost_pending = std::vector<uint8_t>(m, 0);
  std::vector<double> drift = std::vector<double>(k + 1, 0.0);
};

// The kernels make the plain visits of a run as the visits made one at a time by the rules
// would: the same number of them (up to the first that moves its point), the same removal
// costs read afterwards (stored, or formed from the cluster where a visit left them pending)
// and nothing from the moving visit, and for that visit the same sum to its own cluster. The
// rules are written out here, apart from the engine's own statement of them. Without bounds
// every tested visit forms its sums; with bounds (some as tight as a visit leaves them, on
// small integers that make equal and nearly equal costs common, with NaN, infinities and
// values near the maximum among them) a visit that they decide must decide as the rules do,
// and every bound a visit leaves must hold.
void plain_visits_follow_the_rules(const Kernels& kernels, bool with_bounds) {
  std::mt19937 rng(with_bounds ? 35 : 34);
  for (int round = 0; round < 600; ++round) {
    // Short points, and long ones.
    const size_t n = round % 3 == 0 ? 20 + rng() % 50 : rng() % 11;
    // Runs of up to 60 visits: several of the batches a kernel forms together. Few clusters,
    // and up to 141 (the kernels read the clusters' tables in other ways past 8, 16, 24, 32, 64
    // and 128).
    const size_t k = round % 3 == 0   ? 2 + rng() % 9
                     : round % 3 == 1 ? 2 + rng() % 70
                                      : 100 + rng() % 60,
                 count = 1 + rng() % 60;
    const size_t m = count + rng() % 5;
    const size_t first = rng() % (m - count + 1);
    const int64_t first_step = rng() % 40;
    QuickRunCase start(rng, m, n, k);
    if (with_bounds) start.bound(rng);

    // The rules, one visit at a time, on the costs as they read them.
    QuickRunCase ruled = start;
    std::vector<float> cost_read(m);
    for (size_t i = 0; i < m; ++i) cost_read[i] = start.cost_read(i);
    const Centres c = ruled.set->view();
    size_t expected = count;
    double expected_own = 0.0;
    for (size_t v = 0; v < count && expected == count; ++v) {
      const size_t i = first + v;
      const size_t p = ruled.IC1[i] - 1, q = ruled.IC2[i] - 1;
      const int64_t step = first_step + static_cast<int64_t>(v);
      // A point alone is never moved; the cost is recomputed when its cluster changed at or
      // after its last visit, the move tested unless neither cluster changed since.
      const bool movable = ruled.NC[p] != 1;
      const bool recompute = movable && step <= ruled.stamps[p];
      const bool test = movable && (step < ruled.stamps[p] || step < ruled.stamps[q]);
      const float* x = ruled.points.data() + i * n;
      const double own = squared_distance(x, c, p);
      const float cost =
          recompute ? static_cast<float>(own * static_cast<double>(ruled.removal_factor[p]))
                    : cost_read[i];
      const double bound =
          static_cast<double>(cost) / static_cast<double>(ruled.addition_factor[q]);
      double sum = 0.0;
      if (test && squared_distance_below(x, c, q, bound, &sum)) {
        expected = v;
        expected_own = own;
      } else {
        cost_read[i] = cost;
      }
    }

    QuickRunCase run = start;
    QuickVisitState s = run.state();
    double own = -1.0;
    const size_t plain = kernels.plain_quick_visits(s, first, count, first_step, &own);
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(plain, expected);
    // The visits after the one that moves its point are made again after the move: only the
    // costs of the visits before it are compared.
    for (size_t i = 0; i < first + plain; ++i) {
      ASSERT_EQ(folded(run.cost_read(i)), folded(cost_read[i])) << "point " << i;
    }
    if (plain < count) {
      EXPECT_EQ(folded(own), folded(expected_own));
    }
    for (size_t i = 0; i < first + plain; ++i) {
      const PointBounds b = run.bounds[i];
      const size_t p = run.IC1[i] - 1, q = run.IC2[i] - 1;
      // Every bound holds (checked in double precision with a little room: the bounds are
      // meant to hold with margins far wider than that).
      if (!(b.upper + run.drift[p + 1] >= std::sqrt(run.sum(i, p)) * (1 - 0x1p-40))) {
        ASSERT_TRUE(std::isnan(b.upper) || std::isnan(run.sum(i, p))) << "upper, point " << i;
      }
      if (!(b.lower - run.drift[q + 1] <= std::sqrt(run.sum(i, q)) * (1 + 0x1p-40))) {
        ASSERT_TRUE(std::isnan(b.lower) || std::isnan(run.sum(i, q))) << "lower, point " << i;
      }
    }
  }
}

TEST_P(EveryTarget, PlainVisitsFollowTheRules) { plain_visits_follow_the_rules(kernels(), false); }

TEST_P(EveryTarget, PlainVisitsDecidedByBoundsFollowTheRules) {
  plain_visits_follow_the_rules(kernels(), true);
}

// Bounds at the margin: a visit whose cost to its second cluster lies within a few parts in
// 10^5 of its removal cost, either side, or is equal to it, at scales where the removal cost
// is subnormal in single precision or overflows it, with drifts from none to a thousand times
// the distances (bounds stored far from the distances they bound). Wherever the bounds that an
// exact visit leaves say that the point stays, the full sum to the second cluster reaches the
// rule's bound: the point stays by the rules too. And the bounds are of use: a visit whose
// cost to its second cluster is clearly above its removal cost is decided by them.
TEST(QuickBounds, DecideOnlyWhatTheRulesDecide) {
  std::mt19937 rng(36);
  std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
  const int exponents[] = {-70, -20, 0, 20, 60};
  const double offsets[] = {0.0,     0x1p-24, -0x1p-24, 0x1p-20, -0x1p-20,
                            0x1p-17, -0x1p-17, 0x1p-10, -0x1p-10};
  const double drifts[] = {0.0, 0.5, 1000.0};
  int clear = 0, decided_clear = 0;
  for (int round = 0; round < 40000; ++round) {
    const size_t n = 1 + rng() % 12;
    const QuickMargins margins = quick_margins(n);
    const int exponent = exponents[rng() % std::size(exponents)];
    const double scale = std::ldexp(1.0, exponent);
    std::vector<float> x(n), own(n), second(n);
    for (size_t j = 0; j < n; ++j) {
      x[j] = static_cast<float>(coordinate(rng) * scale);
      own[j] = static_cast<float>(coordinate(rng) * scale);
      second[j] = x[j];
    }
    const int32_t size_p = 2 + static_cast<int32_t>(rng() % 50);
    const int32_t size_q = 1 + static_cast<int32_t>(rng() % 50);
    const float removal_factor = removal_factor_of(size_p);
    const float addition_factor = addition_factor_of(size_q);
    const CentreSet centres_before({own, second}, n);
    const double own_sum = squared_distance(x.data(), centres_before.view(), 0);
    // The second cluster's centre along the first coordinate, at the distance whose cost is
    // the removal cost scaled by 1 + offset.
    const double offset = offsets[rng() % std::size(offsets)];
    const double target = own_sum * removal_factor / addition_factor * (1 + offset);
    const float cost = static_cast<float>(own_sum * static_cast<double>(removal_factor));
    auto second_sum_at = [&](float centre) {
      second[0] = centre;
      return squared_distance(x.data(), CentreSet({own, second}, n).view(), 1);
    };
    auto moves_at = [&](float centre) {
      return second_sum_at(centre) <
             static_cast<double>(cost) / static_cast<double>(addition_factor);
    };
    float centre = static_cast<float>(x[0] + std::sqrt(target));
    if (offset == 0.0 && round % 4 < 2) {
      // At the edge: the position nearest to the target at which the rules move the point
      // (within a few steps of a float: beyond them, where the cost overflows, there is none).
      for (int step = 0; step < 64 && !moves_at(centre); ++step) {
        centre = std::nextafter(centre, x[0]);
      }
      for (int step = 0; step < 64 && moves_at(std::nextafter(centre, kInf)); ++step) {
        centre = std::nextafter(centre, kInf);
      }
    }
    const double second_sum = second_sum_at(centre);
    const bool stays_by_rules =
        !(second_sum < static_cast<double>(cost) / static_cast<double>(addition_factor));
    const double drift_scale = 100.0 * scale;
    const double drift_p = drifts[rng() % 3] * drift_scale;
    const double drift_q = drifts[rng() % 3] * drift_scale;
    PointBounds b = quick_bounds_of(own_sum, second_sum, drift_p, drift_q, margins);
    if (round % 2 == 0) {
      // The tightest bounds that hold: the exact distances (in long double, far within a
      // float's rounding) less and plus the drifts, rounded outwards to floats.
      auto exact_distance = [&](const std::vector<float>& centre) {
        long double sum = 0.0L;
        for (size_t j = 0; j < n; ++j) {
          const long double d = static_cast<long double>(x[j]) - centre[j];
          sum += d * d;
        }
        return std::sqrt(sum);
      };
      const long double upper = exact_distance(own) - drift_p;
      const long double lower = exact_distance(second) + drift_q;
      b.upper = float_at_least(static_cast<double>(upper + std::fabs(upper) * 0x1p-50L));
      b.lower = float_at_most(static_cast<double>(lower - std::fabs(lower) * 0x1p-50L));
    }
    const QuickTableEntry p = quick_table_entry(size_p, removal_factor,
                                                addition_factor_of(size_p), drift_p, margins);
    const QuickTableEntry q = quick_table_entry(size_q, removal_factor_of(size_q),
                                                addition_factor, drift_q, margins);
    const bool stays = quick_visit_stays<OneVisit>(b.upper, b.lower, p.drift, q.drift,
                                                   p.own_factor, q.second_factor);
    if (stays) {
      ASSERT_TRUE(stays_by_rules) << "round " << round << " offset " << offset << " scale 2^"
                                  << exponent << " drifts " << drift_p << ", " << drift_q;
    }
    if (offset == 0x1p-10 && exponent > -70 && exponent < 60 && drift_p == 0.0 &&
        drift_q == 0.0) {
      clear += 1;
      decided_clear += stays;
    }
  }
  EXPECT_EQ(decided_clear, clear);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryTarget, testing::ValuesIn(kernel_targets()),
                         [](const testing::TestParamInfo<KernelTarget>& info) {
                           return std::string(info.param.name);
                         });

// The best kernels are the fastest table this processor runs (the last one listed), the same
// every time; the portable one is listed first and always runs.
TEST(BestKernels, TheFastestTargetThisProcessorRuns) {
  const std::vector<KernelTarget> targets = kernel_targets();
  ASSERT_EQ(targets.front().kernels, &portable_kernels());
  const Kernels* fastest = nullptr;
  for (const KernelTarget& target : targets) {
    if (target.kernels != nullptr) fastest = target.kernels;
  }
  EXPECT_EQ(&best_kernels(), fastest);
  EXPECT_EQ(&best_kernels(), &best_kernels());
}

// The tables a processor runs follow from its features alone: AVX2 only where the processor has
// AVX2, AVX-512 only where it has both (and the program was built for x86-64), whatever else it
// has; the portable table everywhere.
TEST(KernelTargets, ChosenFromTheProcessorsFeatures) {
#if defined(__x86_64__)
  constexpr bool kX86 = true;
#else
  constexpr bool kX86 = false;
#endif
  struct Case {
    const char* name;
    port::ProcessorFeatures features;
    bool avx2, avx512;  // the tables that are there
  };
  const Case cases[] = {
      {"no features", {.sse2 = false, .avx2 = false, .avx512 = false}, false, false},
      {"SSE2 without AVX2", {.sse2 = true, .avx2 = false, .avx512 = false}, false, false},
      {"SSE2 and AVX2", {.sse2 = true, .avx2 = true, .avx512 = false}, kX86, false},
      {"AVX2 alone", {.sse2 = false, .avx2 = true, .avx512 = false}, kX86, false},
      {"AVX-512 without AVX2", {.sse2 = true, .avx2 = false, .avx512 = true}, false, false},
      {"AVX2 and AVX-512", {.sse2 = true, .avx2 = true, .avx512 = true}, kX86, kX86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<KernelTarget> targets = kernel_targets(c.features);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_STREQ(targets[0].name, "portable");
    EXPECT_EQ(targets[0].kernels, &portable_kernels());
    const bool there[] = {true, c.avx2, c.avx512};
    const char* names[] = {"portable", "avx2", "avx512"};
    for (size_t t = 1; t < 3; ++t) {
      EXPECT_STREQ(targets[t].name, names[t]);
      if (there[t]) {
        ASSERT_NE(targets[t].kernels, nullptr);
        EXPECT_STREQ(targets[t].kernels->name, names[t]);
      } else {
        EXPECT_EQ(targets[t].kernels, nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace as136::engine
