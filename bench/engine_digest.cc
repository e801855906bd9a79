// Runs the engine on generated problems and prints one line per problem: its parameters and a
// digest of everything the run leaves (ifault, passes, IC1, IC2, NC, wss, centres, removal
// costs), then why the run stopped and its longest quick-transfer stage in units of m. Built from
// two checkouts, the two outputs must be identical: a change for speed keeps every bit. (The
// last two fields are newer than some checkouts: compare the first eight when they lack them.)
//
//   engine_digest [COUNT] [SEED] [LARGEST_M] [rr|points]
//
// The start is the round robin's (rr, the default) or, with `points`, k distinct points drawn
// at random as the initial centres (runs that reach the stages far more often).
// The problems mix sizes from a few points to LARGEST_M (default 200000), 1 to 40
// coordinates, k from 2 to m, and data with ties (small integers), duplicated points,
// overlapping blobs, values near the float maximum, infinities and NaN.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/kmeans.h"
#include "engine/round_robin.h"

namespace {

using as136::engine::Workspace;

// FNV-1a over the bytes of every value.
struct Digest {
  uint64_t h = 1469598103934665603u;
  template <typename T>
  void add(const T* values, size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (size_t b = 0; b < count * sizeof(T); ++b) h = (h ^ bytes[b]) * 1099511628211u;
  }
  template <typename T>
  void add(const std::vector<T>& values) {
    add(values.data(), values.size());
  }
  // Every NaN as one pattern: which NaN a sum of two NaNs carries is not fixed, and a report
  // shows every NaN alike.
  void add(const std::vector<float>& values) {
    for (float v : values) {
      const float folded = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v;
      add(&folded, 1);
    }
  }
};

enum Kind { kBlobs, kSmallIntegers, kDuplicates, kNearMaximum, kSpecial, kKinds };

std::vector<float> make_points(std::mt19937_64& rng, Kind kind, size_t m, size_t n, size_t k) {
  std::vector<float> x(m * n);
  std::normal_distribution<float> spread(0.0f, 5.0f);
  std::uniform_real_distribution<float> where(-10.0f, 10.0f);
  std::vector<float> centres(std::max<size_t>(k, 1) * n);
  for (float& c : centres) c = where(rng);
  for (size_t i = 0; i < m; ++i) {
    const size_t blob = rng() % std::max<size_t>(k, 1);
    for (size_t j = 0; j < n; ++j) {
      float v = centres[blob * n + j] + spread(rng);
      switch (kind) {
        case kSmallIntegers: v = static_cast<float>(static_cast<int>(rng() % 5)); break;
        case kDuplicates:
          if (i > 0 && rng() % 3 != 0) v = x[(rng() % i) * n + j];
          break;
        case kNearMaximum: v = (rng() % 2 ? 1.0f : -1.0f) * 3.0e38f * (0.5f + (rng() % 100) / 200.0f); break;
        case kSpecial: {
          const unsigned r = rng() % 200;
          if (r == 0) v = std::numeric_limits<float>::quiet_NaN();
          if (r == 1) v = std::numeric_limits<float>::infinity();
          if (r == 2) v = -std::numeric_limits<float>::infinity();
          if (r == 3) v = std::numeric_limits<float>::max();
          break;
        }
        default: break;
      }
      x[i * n + j] = v;
    }
  }
  return x;
}

const char* stop_name(as136::engine::StopReason reason) {
  using as136::engine::StopReason;
  switch (reason) {
    case StopReason::kConverged: return "converged";
    case StopReason::kEmptyCluster: return "empty-cluster";
    case StopReason::kIterationLimit: return "iteration-limit";
    case StopReason::kNonFiniteTransfer: return "non-finite-transfer";
    case StopReason::kEndlessTransfers: return "endless-transfers";
    case StopReason::kClusterCount: return "cluster-count";
    case StopReason::kInterrupted: return "interrupted";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const long largest = argc > 3 ? std::atol(argv[3]) : 200000;
  const bool from_points = argc > 4 && std::strcmp(argv[4], "points") == 0;
  std::mt19937_64 rng(seed);
  for (long problem = 0; problem < count; ++problem) {
    // Mostly small problems, some large ones.
    const unsigned size_class = rng() % 10;
    size_t m = size_class < 6 ? 2 + rng() % 60 : size_class < 9 ? 50 + rng() % 3000
                                                                : 1000 + rng() % largest;
    const size_t n = 1 + rng() % (rng() % 4 == 0 ? 40 : 12);
    size_t k = 2 + rng() % std::min<size_t>(m - 1, rng() % 3 == 0 ? 60 : 12);
    if (k >= m) k = m - 1 < 2 ? 2 : m - 1;
    const Kind kind = static_cast<Kind>(rng() % kKinds);
    const int32_t iter = rng() % 4 == 0 ? static_cast<int32_t>(rng() % 5) : 50;
    const std::vector<float> x = make_points(rng, kind, m, n, k);
    Workspace ws(static_cast<int32_t>(m), static_cast<int32_t>(n), static_cast<int32_t>(k));
    if (from_points && k < m) {
      // k distinct points, chosen by a partial shuffle of the point numbers.
      std::vector<size_t> order(m);
      for (size_t i = 0; i < m; ++i) order[i] = i;
      std::vector<float> C(k * n);
      for (size_t l = 0; l < k; ++l) {
        std::swap(order[l], order[l + rng() % (m - l)]);
        std::memcpy(&C[l * n], &x[order[l] * n], n * sizeof(float));
      }
      ws.set_centres(C.data());
    } else {
      as136::engine::round_robin_partition(ws, x.data());
    }
    as136::engine::kmeans_cluster(ws, x.data(), iter);
    Digest d;
    d.add(&ws.ifault, 1);
    d.add(&ws.passes, 1);
    d.add(ws.IC1);
    d.add(ws.IC2);
    d.add(ws.NC);
    d.add(ws.wss);
    std::vector<float> centres(k * n);
    ws.get_centres(centres.data());
    d.add(centres);
    // The removal costs that the rules could still read: those of points in clusters of two
    // or more points (the cost of a point alone is never read while it stays alone).
    Digest costs;
    if (ws.ifault != 3) {
      std::vector<float> readable;
      for (size_t i = 0; i < m; ++i) {
        if (ws.NC[static_cast<size_t>(ws.IC1[i] - 1)] > 1) readable.push_back(ws.removal_cost[i]);
      }
      costs.add(readable);
    }
    std::printf("%ld m=%zu n=%zu k=%zu kind=%d iter=%d ifault=%d %016" PRIx64 " costs=%016" PRIx64
                " stop=%s longest=%.1fm\n",
                problem, m, n, k, static_cast<int>(kind), iter, ws.ifault, d.h, costs.h,
                stop_name(ws.stop_reason),
                static_cast<double>(ws.longest_quick_stage) / static_cast<double>(m));
  }
  return 0;
}
