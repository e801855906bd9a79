// The engine on Gaussian blobs, from the round-robin partition that the run driver uses.
// Counters: ifault of the run, the optimal-transfer passes it made, the time per pass and the
// run's longest quick-transfer stage in visits per point (an engine that gave such a stage up
// after 100 * m visits made another run wherever it passes 100).
// BM_KmeansCluster runs on the best kernels of the processor; BM_KmeansTarget/<name> on each
// target's kernels that the processor runs, on a few of the cases: whether a target pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/kernels.h"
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

void BM_KmeansTarget(benchmark::State& state, const engine::Kernels* kernels) {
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
    engine::kmeans_cluster(ws, points.data(), iter, *kernels);
    benchmark::DoNotOptimize(ws.centre_rows());
  }
  state.counters["ifault"] = ws.ifault;
  state.counters["passes"] = ws.passes;
  state.counters["longest_stage"] =
      static_cast<double>(ws.longest_quick_stage) / static_cast<double>(m);
  state.counters["s_per_pass"] = benchmark::Counter(
      ws.passes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_KmeansCluster(benchmark::State& state) {
  BM_KmeansTarget(state, &engine::best_kernels());
}

// m, n, k, iter: the original capacity; m = 10^4 ... 10^7 at n = 10, k = 20; k = 2, 20, 200
// and n = 2, 10, 100 at m = 10^5 (and n = 2 with k = 8, which goes on to converge); and five
// passes at m = 10^5, 10^6, 10^7, where the cost of a pass can be compared across sizes (a
// whole run's late passes move few points and cost less).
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
    ->Args({100000, 2, 8, 100})
    ->Args({100000, 100, 20, 100})
    ->Args({100000, 10, 20, 5})
    ->Args({1000000, 10, 20, 5})
    ->Args({10000000, 10, 20, 5})
    ->Unit(benchmark::kMillisecond);

// Each target's kernels on m = 10^5 and 10^6 at n = 10, k = 20 and on short points (n = 2).
void register_targets() {
  for (const engine::KernelTarget& target : engine::kernel_targets()) {
    if (target.kernels == nullptr) continue;
    benchmark::RegisterBenchmark(("BM_KmeansTarget/" + std::string(target.name)).c_str(),
                                 BM_KmeansTarget, target.kernels)
        ->ArgNames({"m", "n", "k", "iter"})
        ->Args({100000, 10, 20, 100})
        ->Args({1000000, 10, 20, 100})
        ->Args({100000, 2, 8, 100})
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace as136

int main(int argc, char** argv) {
  as136::register_targets();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
