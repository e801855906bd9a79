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
      const float* row = c.data + j * c.stride + l;
      for (size_t lane = 0; lane < kCentreLanes; ++lane) {
        const double d = v - static_cast<double>(row[lane]);
        acc[lane] += d * d;
      }
    }
    for (size_t lane = 0; lane < kCentreLanes; ++lane) out[l + lane] = acc[lane];
  }
}

#ifdef AS136_X86

// SSE2: 2 doubles a vector, up to 8 vectors (16 clusters) in flight per pass over the point.
template <int kVectors>
inline void sse2_block(const float* x, const Centres& c, size_t l, double* out) {
  __m128d acc[kVectors];
  for (int v = 0; v < kVectors; ++v) acc[v] = _mm_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const __m128d xv = _mm_set1_pd(static_cast<double>(x[j]));
    const float* row = c.data + j * c.stride + l;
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
    const float* row = c.data + j * c.stride + l;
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

#pragma GCC pop_options

#endif  // AS136_X86

using Function = void (*)(const float*, const Centres&, double*);

Function function_of(Kernel kernel) {
  switch (kernel) {
#ifdef AS136_X86
    case Kernel::kSse2: return all_distances_sse2;
    case Kernel::kAvx2: return all_distances_avx2;
#endif
    default: return all_distances_portable;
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
Function g_all_distances = function_of(g_kernel);

}  // namespace

void all_distances(const float* x, const Centres& c, double* out) { g_all_distances(x, c, out); }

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
  g_all_distances = function_of(kernel);
}

Kernel selected_kernel() { return g_kernel; }

}  // namespace as136::engine
