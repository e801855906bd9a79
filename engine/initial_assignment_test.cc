// The initial assignment of a run large enough to give half its points to a second thread: each
// point's nearest and second clusters must be those it gets when the process may use one
// processor only, where the whole assignment runs on one thread.
#include "engine/initial_assignment.h"

#include <sched.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kernels/kernels.h"
#include "engine/round_robin.h"
#include "tests/support/support.h"

namespace as136::engine {
namespace {

// Binds the calling thread (and the threads it starts) to its first `count` processors; back to
// the processors it had when it goes.
class Processors {
 public:
  explicit Processors(int count) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Processors() { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

TEST(InitialAssignment, TwoThreadsAssignAsOne) {
  if (testing::processors_at_hand() < 2) GTEST_SKIP() << "one processor: nothing is split";
  // 70 000 points of 10 small integers (many ties between clusters), a few NaN and infinite
  // values; 8 clusters: 5.6 million coordinate differences, enough to split.
  constexpr int32_t m = 70000, n = 10, k = 8;
  std::mt19937 rng(24);
  std::uniform_int_distribution<int> small(-3, 3);
  std::vector<float> points(static_cast<size_t>(m) * n);
  for (float& x : points) x = static_cast<float>(small(rng));
  for (size_t i = 0; i < points.size(); i += 9973) {
    points[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN()
                      : std::numeric_limits<float>::infinity();
  }
  std::vector<int32_t> ic1[2], ic2[2];
  for (const int processors : {1, 2}) {
    Workspace ws(m, n, k);
    round_robin_partition(ws, points.data());
    {
      const Processors bound(processors);
      initial_assignment(ws, points.data(), best_kernels());
    }
    ic1[processors - 1] = ws.IC1;
    ic2[processors - 1] = ws.IC2;
  }
  EXPECT_TRUE(ic1[0] == ic1[1]) << "nearest clusters differ";
  EXPECT_TRUE(ic2[0] == ic2[1]) << "second clusters differ";
  // Every point was assigned, in both halves: cluster numbers 1 ... k, two different ones.
  for (int32_t i = 0; i < m; ++i) {
    ASSERT_TRUE(ic1[1][i] >= 1 && ic1[1][i] <= k && ic2[1][i] >= 1 && ic2[1][i] <= k &&
                ic1[1][i] != ic2[1][i])
        << "point " << i + 1;
  }
}

}  // namespace
}  // namespace as136::engine
