#include "engine/distances.h"

#include <cstddef>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AS136_X86 1
#endif

namespace as136::engine {
namespace {

using std::size_t;

// Plain code: lanes of kCentreLanes clusters, each its own sum.
void all_distances_portable(const float* x, const Centres& c, double* out) {
  for (size_t l = 0; l < c.stride; l += kCentreLanes) {
    double acc[kCentreLanes] = {};
    for (size_t j = 0; j < c.n; ++j) {
      const double v = x[j];
      const float* row = c.lanes + j * c.stride + l;
      for (size_t lane = 0; lane < kCentreLanes; ++lane) {
        const double d = v - static_cast<double>(row[lane]);
        acc[lane] += d * d;
      }
    }
    for (size_t lane = 0; lane < kCentreLanes; ++lane) out[l + lane] = acc[lane];
  }
}

// Several jobs' sums side by side, each over its own terms in order: the rows each job reads,
// and the sums so far.
template <size_t kJobs>
struct JobSums {
  JobSums(const DistanceJob* jobs, const Centres& c) {
    for (size_t t = 0; t < kJobs; ++t) {
      x[t] = jobs[t].x;
      centre[t] = c.rows + jobs[t].cluster * c.n;
    }
  }
  // Adds the terms of coordinates from..n - 1, one at a time.
  void add_terms(size_t from, size_t n) {
    for (size_t j = from; j < n; ++j) {
      for (size_t t = 0; t < kJobs; ++t) {
        const double d = static_cast<double>(x[t][j]) - static_cast<double>(centre[t][j]);
        acc[t] += d * d;
      }
    }
  }
  void store(const DistanceJob* jobs) const {
    for (size_t t = 0; t < kJobs; ++t) *jobs[t].out = acc[t];
  }

  const float* x[kJobs];
  const float* centre[kJobs];
  double acc[kJobs] = {};
};

template <size_t kJobs>
inline void jobs_portable(const DistanceJob* jobs, const Centres& c) {
  JobSums<kJobs> sums(jobs, c);
  sums.add_terms(0, c.n);
  sums.store(jobs);
}

#ifdef AS136_X86

// The terms of several coordinates are formed in one vector; the sum then takes them one at a
// time, in coordinate order, as scalar additions.
template <size_t kJobs>
inline void jobs_sse2(const DistanceJob* jobs, const Centres& c) {
  JobSums<kJobs> sums(jobs, c);
  size_t j = 0;
  for (; j + 2 <= c.n; j += 2) {
    for (size_t t = 0; t < kJobs; ++t) {
      const __m128d xv = _mm_cvtps_pd(
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums.x[t] + j))));
      const __m128d cv = _mm_cvtps_pd(_mm_castsi128_ps(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums.centre[t] + j))));
      const __m128d d = _mm_sub_pd(xv, cv);
      const __m128d terms = _mm_mul_pd(d, d);
      double a = sums.acc[t];
      a += _mm_cvtsd_f64(terms);
      a += _mm_cvtsd_f64(_mm_unpackhi_pd(terms, terms));
      sums.acc[t] = a;
    }
  }
  sums.add_terms(j, c.n);
  sums.store(jobs);
}

void distances_of_sse2(const DistanceJob* jobs, size_t count, const Centres& c) {
  size_t t = 0;
  for (; t + 4 <= count; t += 4) jobs_sse2<4>(jobs + t, c);
  switch (count - t) {
    case 3: jobs_sse2<3>(jobs + t, c); break;
    case 2: jobs_sse2<2>(jobs + t, c); break;
    case 1: jobs_sse2<1>(jobs + t, c); break;
    default: break;
  }
}

// SSE2: 2 doubles a vector, up to 8 vectors (16 clusters) in flight per pass over the point.
template <int kVectors>
inline void sse2_block(const float* x, const Centres& c, size_t l, double* out) {
  __m128d acc[kVectors];
  for (int v = 0; v < kVectors; ++v) acc[v] = _mm_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const __m128d xv = _mm_set1_pd(static_cast<double>(x[j]));
    const float* row = c.lanes + j * c.stride + l;
    for (int v = 0; v < kVectors; ++v) {
      const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 2 * v)));
      const __m128d d = _mm_sub_pd(xv, _mm_cvtps_pd(two));
      acc[v] = _mm_add_pd(acc[v], _mm_mul_pd(d, d));
    }
  }
  for (int v = 0; v < kVectors; ++v) _mm_storeu_pd(out + l + 2 * v, acc[v]);
}

void all_distances_sse2(const float* x, const Centres& c, double* out) {
  size_t l = 0;
  for (; l + 16 <= c.stride; l += 16) sse2_block<8>(x, c, l, out);
  switch ((c.stride - l) / 4) {  // stride is a multiple of 4
    case 3: sse2_block<6>(x, c, l, out); break;
    case 2: sse2_block<4>(x, c, l, out); break;
    case 1: sse2_block<2>(x, c, l, out); break;
    default: break;
  }
}

#pragma GCC push_options
#pragma GCC target("avx2")

// AVX2: 4 doubles a vector, up to 6 vectors (24 clusters) in flight per pass over the point.
template <int kVectors>
inline void avx2_block(const float* x, const Centres& c, size_t l, double* out) {
  __m256d acc[kVectors];
  for (int v = 0; v < kVectors; ++v) acc[v] = _mm256_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const __m256d xv = _mm256_set1_pd(static_cast<double>(x[j]));
    const float* row = c.lanes + j * c.stride + l;
    for (int v = 0; v < kVectors; ++v) {
      const __m256d d = _mm256_sub_pd(xv, _mm256_cvtps_pd(_mm_loadu_ps(row + 4 * v)));
      acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(d, d));
    }
  }
  for (int v = 0; v < kVectors; ++v) _mm256_storeu_pd(out + l + 4 * v, acc[v]);
}

__attribute__((target("avx2"))) void all_distances_avx2(const float* x, const Centres& c,
                                                        double* out) {
  size_t l = 0;
  for (; l + 24 <= c.stride; l += 24) avx2_block<6>(x, c, l, out);
  switch ((c.stride - l) / 4) {
    case 5: avx2_block<5>(x, c, l, out); break;
    case 4: avx2_block<4>(x, c, l, out); break;
    case 3: avx2_block<3>(x, c, l, out); break;
    case 2: avx2_block<2>(x, c, l, out); break;
    case 1: avx2_block<1>(x, c, l, out); break;
    default: break;
  }
}

// The squared differences of four coordinates.
inline __m256d four_terms(const float* x, const float* centre) {
  const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)),
                                  _mm256_cvtps_pd(_mm_loadu_ps(centre)));
  return _mm256_mul_pd(d, d);
}

// Four jobs, one per lane. The terms of four coordinates of each job are formed in one
// vector, the four vectors transposed so that each holds one coordinate of every job, and
// added coordinate after coordinate: each lane still adds its own terms in order.
inline void four_jobs_avx2(const DistanceJob* jobs, const Centres& c, double* out[4]) {
  const float* x0 = jobs[0].x;
  const float* x1 = jobs[1].x;
  const float* x2 = jobs[2].x;
  const float* x3 = jobs[3].x;
  const float* c0 = c.rows + jobs[0].cluster * c.n;
  const float* c1 = c.rows + jobs[1].cluster * c.n;
  const float* c2 = c.rows + jobs[2].cluster * c.n;
  const float* c3 = c.rows + jobs[3].cluster * c.n;
  __m256d acc = _mm256_setzero_pd();
  size_t j = 0;
  for (; j + 4 <= c.n; j += 4) {
    const __m256d s0 = four_terms(x0 + j, c0 + j);
    const __m256d s1 = four_terms(x1 + j, c1 + j);
    const __m256d s2 = four_terms(x2 + j, c2 + j);
    const __m256d s3 = four_terms(x3 + j, c3 + j);
    const __m256d u0 = _mm256_unpacklo_pd(s0, s1);  // s0[0] s1[0] s0[2] s1[2]
    const __m256d u1 = _mm256_unpackhi_pd(s0, s1);  // s0[1] s1[1] s0[3] s1[3]
    const __m256d u2 = _mm256_unpacklo_pd(s2, s3);
    const __m256d u3 = _mm256_unpackhi_pd(s2, s3);
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u0, u2, 0x20));  // coordinate j
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u1, u3, 0x20));  // j + 1
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u0, u2, 0x31));  // j + 2
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u1, u3, 0x31));  // j + 3
  }
  for (; j < c.n; ++j) {
    const __m256d xv = _mm256_cvtps_pd(_mm_set_ps(x3[j], x2[j], x1[j], x0[j]));
    const __m256d cv = _mm256_cvtps_pd(_mm_set_ps(c3[j], c2[j], c1[j], c0[j]));
    const __m256d d = _mm256_sub_pd(xv, cv);
    acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
  }
  alignas(32) double sums[4];
  _mm256_store_pd(sums, acc);
  for (int t = 0; t < 4; ++t) *out[t] = sums[t];
}

__attribute__((target("avx2"))) void distances_of_avx2(const DistanceJob* jobs, size_t count,
                                                       const Centres& c) {
  size_t t = 0;
  for (; t + 4 <= count; t += 4) {
    double* out[4] = {jobs[t].out, jobs[t + 1].out, jobs[t + 2].out, jobs[t + 3].out};
    four_jobs_avx2(jobs + t, c, out);
  }
  if (t == count) return;
  // The last one to three jobs, with the first of them repeated into the spare lanes.
  DistanceJob group[4];
  double spare = 0.0;
  double* out[4];
  for (size_t u = 0; u < 4; ++u) {
    const bool real = t + u < count;
    group[u] = jobs[real ? t + u : t];
    out[u] = real ? jobs[t + u].out : &spare;
  }
  four_jobs_avx2(group, c, out);
}

#pragma GCC pop_options

#endif  // AS136_X86

void distances_of_portable(const DistanceJob* jobs, size_t count, const Centres& c) {
  size_t t = 0;
  for (; t + 4 <= count; t += 4) jobs_portable<4>(jobs + t, c);
  switch (count - t) {
    case 3: jobs_portable<3>(jobs + t, c); break;
    case 2: jobs_portable<2>(jobs + t, c); break;
    case 1: jobs_portable<1>(jobs + t, c); break;
    default: break;
  }
}

using AllFunction = void (*)(const float*, const Centres&, double*);
using JobsFunction = void (*)(const DistanceJob*, size_t, const Centres&);

AllFunction all_function_of(Kernel kernel) {
  switch (kernel) {
#ifdef AS136_X86
    case Kernel::kSse2: return all_distances_sse2;
    case Kernel::kAvx2: return all_distances_avx2;
#endif
    default: return all_distances_portable;
  }
}

JobsFunction jobs_function_of(Kernel kernel) {
  switch (kernel) {
#ifdef AS136_X86
    case Kernel::kSse2: return distances_of_sse2;
    case Kernel::kAvx2: return distances_of_avx2;
#endif
    default: return distances_of_portable;
  }
}

Kernel widest_kernel() {
#ifdef AS136_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Kernel::kAvx2;
#if defined(__SSE2__)
  return Kernel::kSse2;
#endif
#endif
  return Kernel::kPortable;
}

// Chosen once, before main; tests may change it between runs (not during one).
Kernel g_kernel = widest_kernel();
AllFunction g_all_distances = all_function_of(g_kernel);
JobsFunction g_distances_of = jobs_function_of(g_kernel);

}  // namespace

void all_distances(const float* x, const Centres& c, double* out) { g_all_distances(x, c, out); }

void distances_of(const DistanceJob* jobs, size_t count, const Centres& c) {
  g_distances_of(jobs, count, c);
}

std::vector<Kernel> available_kernels() {
  std::vector<Kernel> kernels = {Kernel::kPortable};
#ifdef AS136_X86
#if defined(__SSE2__)
  kernels.push_back(Kernel::kSse2);
#endif
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.push_back(Kernel::kAvx2);
#endif
  return kernels;
}

void select_kernel(Kernel kernel) {
  g_kernel = kernel;
  g_all_distances = all_function_of(kernel);
  g_distances_of = jobs_function_of(kernel);
}

Kernel selected_kernel() { return g_kernel; }

}  // namespace as136::engine
