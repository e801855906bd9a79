// The engine on Gaussian blobs, from the round-robin partition that the run driver uses.
// Counters: ifault of the run, the optimal-transfer passes it made and the time per pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/kmeans.h"
#include "engine/round_robin.h"

namespace as136 {
namespace {

// m points with n coordinates around k blobs, centres uniform in [-10, 10]^n, standard
// deviation 5, fixed seed. The blobs overlap on purpose: the round-robin centres all lie near
// the overall mean, and with tight, well separated blobs whole blobs go to a few of them, other
// clusters stay empty and the run ends with ifault 1 after the initial assignment.
std::vector<float> blobs(int32_t m, int32_t n, int32_t k) {
  const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
  std::mt19937 rng(136);
  std::uniform_real_distribution<float> where(-10.0f, 10.0f);
  std::normal_distribution<float> spread(0.0f, 5.0f);
  std::vector<float> centres(static_cast<size_t>(k) * nn);
  for (float& c : centres) c = where(rng);
  std::vector<float> points(mm * nn);
  for (size_t i = 0; i < mm; ++i) {
    const size_t blob = rng() % static_cast<size_t>(k);
    for (size_t j = 0; j < nn; ++j) points[i * nn + j] = centres[blob * nn + j] + spread(rng);
  }
  return points;
}

void BM_KmeansCluster(benchmark::State& state) {
  const int32_t m = static_cast<int32_t>(state.range(0));
  const int32_t n = static_cast<int32_t>(state.range(1));
  const int32_t k = static_cast<int32_t>(state.range(2));
  const int32_t iter = static_cast<int32_t>(state.range(3));
  const std::vector<float> points = blobs(m, n, k);
  engine::Workspace ws(m, n, k);
  engine::round_robin_partition(ws, points.data());
  std::vector<float> initial(static_cast<size_t>(k) * static_cast<size_t>(n));
  ws.get_centres(initial.data());
  for (auto _ : state) {
    ws.set_centres(initial.data());
    engine::kmeans_cluster(ws, points.data(), iter);
    benchmark::DoNotOptimize(ws.centre_rows());
  }
  state.counters["ifault"] = ws.ifault;
  state.counters["passes"] = ws.passes;
  state.counters["s_per_pass"] = benchmark::Counter(
      ws.passes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// m, n, k, iter: the original capacity; m = 10^4 ... 10^7 at n = 10, k = 20; k = 2, 20, 200
// and n = 2, 10, 100 at m = 10^5; and five passes at m = 10^5, 10^6, 10^7, where the cost of a
// pass can be compared across sizes (a whole run's late passes move few points and cost less).
BENCHMARK(BM_KmeansCluster)
    ->ArgNames({"m", "n", "k", "iter"})
    ->Args({2000, 50, 50, 100})
    ->Args({10000, 10, 20, 100})
    ->Args({100000, 10, 20, 100})
    ->Args({1000000, 10, 20, 100})
    ->Args({10000000, 10, 20, 100})
    ->Args({100000, 10, 2, 100})
    ->Args({100000, 10, 200, 100})
    ->Args({100000, 2, 20, 100})
    ->Args({100000, 100, 20, 100})
    ->Args({100000, 10, 20, 5})
    ->Args({1000000, 10, 20, 5})
    ->Args({10000000, 10, 20, 5})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace as136

BENCHMARK_MAIN();
