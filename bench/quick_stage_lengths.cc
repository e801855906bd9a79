// The length of the longest quick-transfer stage of whole runs on ordinary data, in visits per
// point, to see how far ordinary data stay from the stage's give-up at
// engine::kQuickVisitsPerPoint * m visits. Prints one tab-separated line per run:
//
//   data m n k start seed ifault stop passes longest_visits longest_per_m engine_seconds
//
//   quick_stage_lengths DATA M N K START FIRST_SEED LAST_SEED [ITER]
//
// DATA: `uniform` (coordinates uniform in [0, 1)), `blobs` (K overlapping Gaussian blobs:
// centres uniform in [-10, 10]^N, standard deviation 5, each point's blob drawn at random; the
// data of kmeans_bench) or the name of a file of M x N little-endian floats, one point after
// another (export_sklearn_sets.py writes such files). Generated data are drawn afresh for every
// seed; a file's points are taken in file order for seed 0 and shuffled by any other seed.
// START: `rr`, the program's own start (point i dealt to cluster (i - 1) mod K + 1, the cluster
// means as centres), or `pp`, k-means++ seeding (the first centre a point drawn uniformly, each
// further one a point drawn with probability proportional to its squared distance to the
// nearest centre chosen so far), drawn by the seed. ITER: the iteration limit (default 1000, so
// that runs go on to convergence).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/kmeans.h"
#include "engine/round_robin.h"

namespace {

using as136::engine::StopReason;
using as136::engine::Workspace;

// Uniform in [0, 1) from the top 53 bits; normal by Box-Muller. Written out rather than taken
// from <random>'s distributions, whose results differ between standard libraries.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

double normal(std::mt19937_64& rng) {
  const double u = 1.0 - uniform01(rng);  // (0, 1]
  const double v = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

std::vector<float> uniform_points(size_t m, size_t n, std::mt19937_64& rng) {
  std::vector<float> x(m * n);
  for (float& v : x) v = static_cast<float>(static_cast<double>(rng() >> 40) * 0x1.0p-24);
  return x;
}

std::vector<float> blob_points(size_t m, size_t n, size_t k, std::mt19937_64& rng) {
  std::vector<double> centres(k * n);
  for (double& c : centres) c = -10.0 + 20.0 * uniform01(rng);
  std::vector<float> x(m * n);
  for (size_t i = 0; i < m; ++i) {
    const size_t blob = rng() % k;
    for (size_t j = 0; j < n; ++j)
      x[i * n + j] = static_cast<float>(centres[blob * n + j] + 5.0 * normal(rng));
  }
  return x;
}

bool read_points(const char* path, size_t m, size_t n, std::vector<float>& x) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  x.resize(m * n);
  const size_t got = std::fread(x.data(), sizeof(float), x.size(), f);
  const bool at_end = std::fgetc(f) == EOF;
  std::fclose(f);
  return got == x.size() && at_end;
}

void shuffle_points(std::vector<float>& x, size_t m, size_t n, std::mt19937_64& rng) {
  std::vector<float> point(n);
  for (size_t i = m; i > 1; --i) {  // Fisher-Yates, point i - 1 with one of 0 .. i - 1
    const size_t j = rng() % i;
    std::copy_n(&x[(i - 1) * n], n, point.data());
    std::copy_n(&x[j * n], n, &x[(i - 1) * n]);
    std::copy_n(point.data(), n, &x[j * n]);
  }
}

double squared_distance(const float* a, const float* b, size_t n) {
  double d = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]);
    d += t * t;
  }
  return d;
}

// k-means++ seeding: k centres (k x n) drawn from the points.
std::vector<float> plus_plus_centres(const std::vector<float>& x, size_t m, size_t n, size_t k,
                                     std::mt19937_64& rng) {
  std::vector<float> centres(k * n);
  std::vector<double> nearest(m, INFINITY);
  size_t chosen = rng() % m;
  for (size_t c = 0; c < k; ++c) {
    std::copy_n(&x[chosen * n], n, &centres[c * n]);
    double total = 0.0;
    for (size_t i = 0; i < m; ++i) {
      nearest[i] = std::min(nearest[i], squared_distance(&x[i * n], &centres[c * n], n));
      total += nearest[i];
    }
    if (c + 1 == k) break;
    if (!(total > 0.0)) {  // every point on a centre already: any point will do
      chosen = rng() % m;
      continue;
    }
    const double target = uniform01(rng) * total;
    double running = 0.0;
    chosen = m;
    for (size_t i = 0; i < m; ++i) {
      running += nearest[i];
      if (nearest[i] > 0.0 && running > target) {
        chosen = i;
        break;
      }
    }
    if (chosen == m)  // rounding left the target beyond the running sum: the last candidate
      for (size_t i = m; i-- > 0;)
        if (nearest[i] > 0.0) {
          chosen = i;
          break;
        }
  }
  return centres;
}

const char* stop_name(StopReason reason) {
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

// "dir/iris.f32" -> "iris".
std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

int usage() {
  std::fprintf(stderr,
               "usage: quick_stage_lengths uniform|blobs|FILE M N K rr|pp FIRST_SEED LAST_SEED "
               "[ITER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) return usage();
  const std::string data = argv[1];
  const long long m_arg = std::atoll(argv[2]), n_arg = std::atoll(argv[3]),
                  k_arg = std::atoll(argv[4]);
  const std::string start = argv[5];
  const uint64_t first_seed = std::strtoull(argv[6], nullptr, 10);
  const uint64_t last_seed = std::strtoull(argv[7], nullptr, 10);
  const int32_t iter = argc == 9 ? std::atoi(argv[8]) : 1000;
  if (m_arg < 2 || m_arg > as136::engine::kMaxPoints || n_arg < 1 || n_arg > 100000 ||
      k_arg < 2 || k_arg >= m_arg || (start != "rr" && start != "pp"))
    return usage();
  const size_t m = static_cast<size_t>(m_arg), n = static_cast<size_t>(n_arg),
               k = static_cast<size_t>(k_arg);
  const bool generated = data == "uniform" || data == "blobs";
  std::vector<float> file_points;
  if (!generated && !read_points(data.c_str(), m, n, file_points)) {
    std::fprintf(stderr, "quick_stage_lengths: %s does not hold %zu x %zu floats\n",
                 data.c_str(), m, n);
    return 1;
  }
  const std::string label = generated ? data : base_name(data);

  for (uint64_t seed = first_seed; seed <= last_seed; ++seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15u + 136);
    std::vector<float> x;
    if (data == "uniform") {
      x = uniform_points(m, n, rng);
    } else if (data == "blobs") {
      x = blob_points(m, n, k, rng);
    } else {
      x = file_points;
      if (seed != 0) shuffle_points(x, m, n, rng);
    }
    Workspace ws(static_cast<int32_t>(m), static_cast<int32_t>(n), static_cast<int32_t>(k),
                 as136::engine::SumsOfSquares::kLeftOut);
    if (start == "rr") {
      as136::engine::round_robin_partition(ws, x.data());
    } else {
      const std::vector<float> centres = plus_plus_centres(x, m, n, k, rng);
      ws.set_centres(centres.data());
    }
    const auto t0 = std::chrono::steady_clock::now();
    as136::engine::kmeans_cluster(ws, x.data(), iter);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%s\t%zu\t%zu\t%zu\t%s\t%" PRIu64 "\t%d\t%s\t%d\t%" PRId64 "\t%.2f\t%.3f\n",
                label.c_str(), m, n, k, start.c_str(), seed, ws.ifault,
                stop_name(ws.stop_reason), ws.passes, ws.longest_quick_stage,
                static_cast<double>(ws.longest_quick_stage) / static_cast<double>(m),
                took.count());
    std::fflush(stdout);
  }
  return 0;
}
