// The SSE2 kernels: 2 doubles a vector, for the distances from one point to every centre; the
// optimal-transfer scan and the quick-transfer visits are the portable ones (with two lanes of
// doubles the sums of one visit do not fill a vector, and the visits' own work is scalar).
// Compiled with -msse2 (every x86-64 processor has it).
#if defined(__x86_64__)

#if !defined(__SSE2__)
#error "engine/kernels/sse2.cc is compiled with -msse2"
#endif

#include <emmintrin.h>

#include <cstddef>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/kernels/targets.h"

namespace as136::engine {
namespace {

using std::size_t;

// Up to 8 vectors (16 clusters) in flight per pass over the point.
template <int kVectors>
inline void sse2_block(const float* x, const Centres& c, size_t l, double* out) {
  __m128d acc[kVectors];
  for (int v = 0; v < kVectors; ++v) acc[v] = _mm_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const __m128d xv = _mm_set1_pd(static_cast<double>(x[j]));
    const double* row = c.lanes + j * c.stride + l;
    for (int v = 0; v < kVectors; ++v) {
      const __m128d d = _mm_sub_pd(xv, _mm_loadu_pd(row + 2 * v));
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

}  // namespace

const Kernels kSse2Kernels = {"sse2", all_distances_sse2, portable_next_candidate,
                              portable_plain_quick_visits};

}  // namespace as136::engine

#endif  // __x86_64__
