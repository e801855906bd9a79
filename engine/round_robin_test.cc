#include "engine/round_robin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "tests/support/support.h"

namespace as136::engine {
namespace {

constexpr float kUnset = -12345.0f;
constexpr int32_t kUnsetInt = -99;
// 0/0 at run time: the default quiet NaN, sign bit set.
const float kEmptyCentre = std::bit_cast<float>(uint32_t{0xFFC00000});

using testing::bits;

struct Case {
  const char* name;
  int32_t k;
  std::vector<std::vector<float>> rows;  // one row per point, n values each
  std::vector<int32_t> ic1;
  std::vector<int32_t> nc;
  std::vector<float> c;  // k x n, column by column
};

void check(const Case& c, int32_t n) {
  SCOPED_TRACE(c.name);
  const int32_t m = static_cast<int32_t>(c.rows.size());
  const size_t columns = static_cast<size_t>(n);
  std::vector<float> points;
  for (const auto& row : c.rows) points.insert(points.end(), row.begin(), row.end());
  Workspace ws(m, n, c.k);
  std::fill(ws.IC1.begin(), ws.IC1.end(), kUnsetInt);
  std::fill(ws.NC.begin(), ws.NC.end(), kUnsetInt);
  for (size_t l = 0; l < ws.NC.size(); ++l) {
    for (size_t j = 0; j < columns; ++j) ws.set_centre(l, j, kUnset);
  }
  round_robin_partition(ws, points.data());
  EXPECT_EQ(ws.IC1, c.ic1);
  EXPECT_EQ(ws.NC, c.nc);
  std::vector<float> centres;  // column by column, as the cases give them
  for (size_t j = 0; j < columns; ++j) {
    for (size_t l = 0; l < ws.NC.size(); ++l) centres.push_back(ws.centre(l, j));
  }
  EXPECT_EQ(bits(centres), bits(c.c));
}

TEST(RoundRobin, RoundRobinMeans) {
  const std::vector<std::vector<float>> seven = {{1, 10}, {2, 20}, {3, 30}, {4, 40},
                                                 {5, 50}, {6, 60}, {7, 70}};
  const Case cases[] = {
      // {1, 4, 7}, {2, 5}, {3, 6}
      {"m = 7, k = 3", 3, seven, {1, 2, 3, 1, 2, 3, 1}, {3, 2, 2}, {4, 3.5f, 4.5f, 40, 35, 45}},
      {"k = 1: the mean of all points", 1, seven, {1, 1, 1, 1, 1, 1, 1}, {7}, {4, 40}},
      {"k = m: every point its own centre",
       3,
       {{1, -1}, {2, -2}, {3, -3}},
       {1, 2, 3},
       {1, 1, 1},
       {1, 2, 3, -1, -2, -3}},
      {"k > m: the clusters without points get 0/0",
       4,
       {{1, -1}, {2, -2}},
       {1, 2},
       {1, 1, 0, 0},
       {1, 2, kEmptyCentre, kEmptyCentre, -1, -2, kEmptyCentre, kEmptyCentre}},
      {"m = 0: every centre 0/0", 2, {}, {}, {0, 0}, std::vector<float>(4, kEmptyCentre)},
  };
  for (const Case& c : cases) check(c, 2);
}

// The sums are single-precision running sums in point order: 1 + 2^-24 rounds back to 1 (a tie,
// to even), so the order of the points decides the mean.
TEST(RoundRobin, SumsRoundedAtEachAddition) {
  const float half_ulp = 0x1p-24f;
  check({"1 first", 1, {{1}, {half_ulp}, {half_ulp}}, {1, 1, 1}, {3},
         {static_cast<float>(1.0 / 3.0)}},
        1);
  check({"1 last", 1, {{half_ulp}, {half_ulp}, {1}}, {1, 1, 1}, {3},
         {static_cast<float>((1.0 + 0x1p-23) / 3.0)}},
        1);
}

// With no coordinates only the sizes are written; with no clusters only IC1, all 0 (the
// workspace then has no per-cluster entries).
TEST(RoundRobin, NoCoordinatesOrNoClusters) {
  check({"n = 0", 2, {{}, {}, {}}, {1, 2, 1}, {2, 1}, {}}, 0);
  check({"k = 0", 0, {{1}, {2}, {3}}, {0, 0, 0}, {}, {}}, 1);
  check({"k = -2", -2, {{1}, {2}}, {0, 0}, {}, {}}, 1);
}

}  // namespace
}  // namespace as136::engine
