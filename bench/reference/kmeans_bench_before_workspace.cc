// The engine as it was before the Workspace (17-argument kmeans_cluster, points column by
// column), on the same data and arguments as bench/kmeans_bench.cc. Built by
// bench/engine_before_after.sh against a checkout of that earlier commit.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <vector>
#include "driver/initial_partition.h"
#include "engine/kmeans.h"
namespace as136 {
namespace {
// Draws from the generator in the same order as blobs in bench/kmeans_bench.cc, coordinates within
// points, so both hold equal values; changing the loop order would change the data.
std::vector<float> blobs(int32_t m, int32_t n, int32_t k) {
  const size_t mm = m, nn = n;
  std::mt19937 rng(136);
  std::uniform_real_distribution<float> where(-10.0f, 10.0f);
  std::normal_distribution<float> spread(0.0f, 5.0f);
  std::vector<float> centres(static_cast<size_t>(k) * nn);
  for (float& c : centres) c = where(rng);
  std::vector<float> points(mm * nn);
  for (size_t i = 0; i < mm; ++i) {
    const size_t blob = rng() % static_cast<size_t>(k);
    // The points lie column by column, the centres row by row: with m = 2000 and n = 50,
    // coordinate 1 of point 3 goes to 1 * 2000 + 3 = 2003, not 3 * 50 + 1 = 151.
    for (size_t j = 0; j < nn; ++j) points[j * mm + i] = centres[blob * nn + j] + spread(rng);
  }
  return points;
}
void BM_KmeansCluster(benchmark::State& state) {
  const int32_t m = state.range(0), n = state.range(1), k = state.range(2);
  const int32_t iter = state.range(3);
  const auto points = blobs(m, n, k);
  const size_t mm = m, kk = k;
  // C0 keeps the starting centres for all iterations; C is empty until the first copy gives it its
  // size.
  std::vector<float> C0(kk * n), C;
  std::vector<int32_t> IC1(mm), IC2(mm), NC(kk), lus(kk), uiq(kk), live(kk);
  std::vector<float> rc(mm), rf(kk), af(kk), wss(kk);
  compute_initial_partition(points.data(), m, n, C0.data(), k, IC1.data(), NC.data());
  int32_t ifault = -1;
  for (auto _ : state) {
    // Every iteration starts from the same centres. The copy is timed, but only the first one has
    // to allocate.
    C = C0;
    kmeans_cluster(points.data(), m, n, C.data(), k, IC1.data(), IC2.data(), NC.data(), rf.data(), af.data(), lus.data(), rc.data(), uiq.data(), live.data(), iter, wss.data(), ifault);
    benchmark::DoNotOptimize(C.data());
  }
  // The value left by the last iteration's run.
  state.counters["ifault"] = ifault;
}
BENCHMARK(BM_KmeansCluster)->ArgNames({"m", "n", "k", "iter"})
    ->Args({2000, 50, 50, 100})->Args({10000, 10, 20, 100})->Args({100000, 10, 20, 100})
    ->Args({1000000, 10, 20, 100})->Args({10000000, 10, 20, 100})->Args({100000, 10, 2, 100})
    ->Args({100000, 10, 200, 100})->Args({100000, 2, 20, 100})->Args({100000, 100, 20, 100})
    ->Args({100000, 10, 20, 5})->Args({1000000, 10, 20, 5})->Args({10000000, 10, 20, 5})
    ->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace as136
BENCHMARK_MAIN();
