// kmeans_cluster on Gaussian blobs, from the round-robin partition that the run driver uses.
// Counters: ifault of the run and the number of optimal-transfer passes it made.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "driver/initial_partition.h"
#include "engine/kmeans.h"

namespace as136 {
namespace {

constexpr int32_t kIterations = 100;

// Every array of a run, sized from m, n and k, with the points and the initial centres.
struct Workload {
  Workload(int32_t m_in, int32_t n_in, int32_t k_in) : m(m_in), n(n_in), k(k_in) {
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    const size_t kk = static_cast<size_t>(k);
    // k blobs, centres uniform in [-10, 10]^n, standard deviation 5; fixed seed. The blobs
    // overlap on purpose: the round-robin centres all lie near the overall mean, and with
    // tight, well separated blobs whole blobs go to a few of them, other clusters stay empty
    // and the run ends with ifault 1 after the initial assignment.
    std::mt19937 rng(136);
    std::uniform_real_distribution<float> where(-10.0f, 10.0f);
    std::normal_distribution<float> spread(0.0f, 5.0f);
    std::vector<float> blobs(kk * nn);
    for (float& b : blobs) b = where(rng);
    points.resize(mm * nn);
    for (size_t i = 0; i < mm; ++i) {
      const size_t blob = rng() % kk;
      for (size_t j = 0; j < nn; ++j) {
        points[matrix_index(i, j, mm, nn)] = blobs[blob * nn + j] + spread(rng);
      }
    }
    initial_centres.resize(kk * nn);
    IC1.resize(mm);
    IC2.resize(mm);
    removal_cost.resize(mm);
    NC.resize(kk);
    last_update_step.resize(kk);
    updated_in_quick.resize(kk);
    live_until.resize(kk);
    removal_factor.resize(kk);
    addition_factor.resize(kk);
    wss.resize(kk);
    compute_initial_partition(points.data(), m, n, initial_centres.data(), k, IC1.data(),
                              NC.data());
  }

  int32_t cluster(int32_t iter) {
    C = initial_centres;
    int32_t ifault = -1;
    kmeans_cluster(points.data(), m, n, C.data(), k, IC1.data(), IC2.data(), NC.data(),
                   removal_factor.data(), addition_factor.data(), last_update_step.data(),
                   removal_cost.data(), updated_in_quick.data(), live_until.data(), iter,
                   wss.data(), ifault);
    return ifault;
  }

  // The passes of a full run, counted by driving the stages from the state that a run without
  // passes leaves (the state after the set-up).
  int32_t count_passes() {
    if (cluster(0) != 2) return 0;
    int32_t steps_without_transfer = 0;
    for (int32_t pass = 1; pass <= kIterations; ++pass) {
      optimal_transfer(points.data(), m, n, C.data(), k, IC1.data(), IC2.data(), NC.data(),
                       removal_factor.data(), addition_factor.data(), last_update_step.data(),
                       removal_cost.data(), updated_in_quick.data(), live_until.data(),
                       steps_without_transfer);
      if (steps_without_transfer == m) return pass;
      if (!quick_transfer(points.data(), m, n, C.data(), k, IC1.data(), IC2.data(), NC.data(),
                          removal_factor.data(), addition_factor.data(),
                          last_update_step.data(), removal_cost.data(), updated_in_quick.data(),
                          steps_without_transfer) ||
          k == 2) {
        return pass;
      }
      for (int32_t& step : last_update_step) step = 0;
    }
    return kIterations;
  }

  int32_t m, n, k;
  std::vector<float> points, initial_centres, C;
  std::vector<int32_t> IC1, IC2, NC, last_update_step, updated_in_quick, live_until;
  std::vector<float> removal_cost, removal_factor, addition_factor, wss;
};

void BM_KmeansCluster(benchmark::State& state) {
  Workload work(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                static_cast<int32_t>(state.range(2)));
  const int32_t passes = work.count_passes();
  int32_t ifault = -1;
  for (auto _ : state) {
    ifault = work.cluster(kIterations);
    benchmark::DoNotOptimize(work.C.data());
  }
  state.counters["ifault"] = ifault;
  state.counters["passes"] = passes;
}

// m, n, k: the original capacity, then a large data set.
BENCHMARK(BM_KmeansCluster)
    ->ArgNames({"m", "n", "k"})
    ->Args({2000, 50, 50})
    ->Args({200000, 10, 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace as136

BENCHMARK_MAIN();
