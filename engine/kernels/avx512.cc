// The AVX-512 kernels: 8 doubles a vector for the optimal-transfer stage's distances and
// candidate scan, sixteen quick-transfer visits a vector. This file alone is compiled with
// AVX-512 instructions (-mavx512f -mavx512bw -mavx512vl -mavx512dq, no fused multiply-add);
// dispatch.cc hands its table out only on a processor that has them. The sums of the visits
// that the bounds leave undecided are the AVX2 kernels' (engine/kernels/targets.h): four
// points' two sums fill vectors of four doubles.
//
// As in avx2.cc, every function of a header that this file calls is always inlined or works on
// integers alone, and the file's own functions are in namespace avx512: instruction_sets_test.sh
// finds AVX-512 instructions in the program nowhere else.
#if defined(__x86_64__)

#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VL__) || \
    !defined(__AVX512DQ__)
#error "engine/kernels/avx512.cc is compiled with -mavx512f -mavx512bw -mavx512vl -mavx512dq"
#endif

// GCC 12's AVX-512 intrinsics start some results from an "undefined" vector, which the
// compiler then reports as maybe uninitialised wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/kernels/targets.h"
#include "engine/quick_visit.h"

namespace as136::engine::avx512 {
namespace {

using std::size_t;

// Sixteen visits side by side, one in each lane, for the rule of a visit
// (engine/quick_visit.h).
using Int16 = int32_t __attribute__((vector_size(64)));
using SixteenLanes = VectorLanes<Int16, float __attribute__((vector_size(64)))>;

// The lanes of a mask that are set, as bits 0 to 15.
inline unsigned lanes_set(Int16 mask) {
  return _mm512_movepi32_mask(reinterpret_cast<__m512i>(mask));
}

// One of the per-cluster tables (engine/kernels/kernels.h, QuickTables), read for sixteen
// clusters at once: from kVectors vectors of 16 entries (1, 2, 4 or 8: up to 128 clusters) by
// permutations, each of two vectors picking by the cluster's low five bits, and blends by its
// higher bits.
template <int kVectors>
[[gnu::always_inline]] inline __m512 look_up(const float* table, __m512i cluster) {
  if constexpr (kVectors == 1) {
    return _mm512_permutexvar_ps(cluster, _mm512_loadu_ps(table));
  } else {
    auto pair = [&](int v) {
      return _mm512_permutex2var_ps(_mm512_loadu_ps(table + 16 * v), cluster,
                                    _mm512_loadu_ps(table + 16 * v + 16));
    };
    if constexpr (kVectors == 2) return pair(0);
    const __mmask16 bit5 = _mm512_test_epi32_mask(cluster, _mm512_set1_epi32(32));
    const __m512 low = _mm512_mask_blend_ps(bit5, pair(0), pair(2));
    if constexpr (kVectors == 4) return low;
    const __m512 high = _mm512_mask_blend_ps(bit5, pair(4), pair(6));
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(cluster, _mm512_set1_epi32(64)), low,
                                high);
  }
}

// The distances from a point to the centres of lanes l .. l + 8 kWide (+ 4 with kHalf) - 1: the
// terms of every coordinate in increasing order, each lane its own sum, as everywhere.
template <int kWide, bool kHalf>
inline void distance_block(const float* x, const Centres& c, size_t l, double* out) {
  __m512d acc[kWide > 0 ? kWide : 1];
  __m256d half = _mm256_setzero_pd();
  for (int v = 0; v < kWide; ++v) acc[v] = _mm512_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const double xj = x[j];
    const double* row = c.lanes + j * c.stride + l;
    const __m512d x8 = _mm512_set1_pd(xj);
    for (int v = 0; v < kWide; ++v) {
      const __m512d d = _mm512_sub_pd(x8, _mm512_loadu_pd(row + 8 * v));
      acc[v] = _mm512_add_pd(acc[v], _mm512_mul_pd(d, d));
    }
    if constexpr (kHalf) {
      const __m256d d = _mm256_sub_pd(_mm256_set1_pd(xj), _mm256_loadu_pd(row + 8 * kWide));
      half = _mm256_add_pd(half, _mm256_mul_pd(d, d));
    }
  }
  for (int v = 0; v < kWide; ++v) _mm512_storeu_pd(out + l + 8 * v, acc[v]);
  if constexpr (kHalf) _mm256_storeu_pd(out + l + 8 * kWide, half);
}

// The distances to the centres of 4, 8 or 12 lanes, in vectors of four.
template <int kQuarters>
inline void quarter_blocks(const float* x, const Centres& c, double* out) {
  __m256d acc[kQuarters];
  for (int v = 0; v < kQuarters; ++v) acc[v] = _mm256_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const __m256d xv = _mm256_set1_pd(static_cast<double>(x[j]));
    const double* row = c.lanes + j * c.stride;
    for (int v = 0; v < kQuarters; ++v) {
      const __m256d d = _mm256_sub_pd(xv, _mm256_loadu_pd(row + 4 * v));
      acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(d, d));
    }
  }
  for (int v = 0; v < kQuarters; ++v) _mm256_storeu_pd(out + 4 * v, acc[v]);
}

// Up to 48 lanes a pass over the point's coordinates; the lanes are a multiple of 4. Fewer
// than 16 lanes go in vectors of four (8 lanes in one vector of eight measured 5 % slower on
// n = 2, k = 8).
void all_distances_avx512(const float* x, const Centres& c, double* out) {
  switch (c.stride) {
    case 4: return quarter_blocks<1>(x, c, out);
    case 8: return quarter_blocks<2>(x, c, out);
    case 12: return quarter_blocks<3>(x, c, out);
    default: break;
  }
  size_t l = 0;
  for (; l + 48 <= c.stride; l += 48) distance_block<6, false>(x, c, l, out);
  switch ((c.stride - l) / 4) {
    case 11: distance_block<5, true>(x, c, l, out); break;
    case 10: distance_block<5, false>(x, c, l, out); break;
    case 9: distance_block<4, true>(x, c, l, out); break;
    case 8: distance_block<4, false>(x, c, l, out); break;
    case 7: distance_block<3, true>(x, c, l, out); break;
    case 6: distance_block<3, false>(x, c, l, out); break;
    case 5: distance_block<2, true>(x, c, l, out); break;
    case 4: distance_block<2, false>(x, c, l, out); break;
    case 3: distance_block<1, true>(x, c, l, out); break;
    case 2: distance_block<1, false>(x, c, l, out); break;
    case 1: distance_block<0, true>(x, c, l, out); break;
    default: break;
  }
}

// Eight clusters a vector: their bounds, one division each, and their tests side by side.
size_t next_candidate_avx512(const TransferCandidates& c, size_t from, double best) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d best8 = _mm512_set1_pd(best);
  for (size_t base = from & ~size_t{7}; base < c.k; base += 8) {
    const __m256i l = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(base)), lane);
    const __mmask8 in_range =
        _mm256_cmpgt_epi32_mask(_mm256_set1_epi32(static_cast<int32_t>(c.k)), l) &
        _mm256_cmpgt_epi32_mask(l, _mm256_set1_epi32(static_cast<int32_t>(from) - 1));
    __mmask8 candidate =
        in_range & ~(_mm256_cmpeq_epi32_mask(l, _mm256_set1_epi32(static_cast<int32_t>(c.own))) |
                     _mm256_cmpeq_epi32_mask(l, _mm256_set1_epi32(static_cast<int32_t>(c.second))));
    if (!c.every_cluster) {
      const __m256i live_until = _mm256_maskz_loadu_epi32(in_range, c.live_until + base);
      candidate &= _mm256_cmpgt_epi32_mask(live_until, _mm256_set1_epi32(c.step));
    }
    // Lanes past k divide by 1, not by 0.
    const __m256 factor =
        _mm256_mask_loadu_ps(_mm256_set1_ps(1.0f), in_range, c.addition_factor + base);
    const __m512d bound = _mm512_div_pd(best8, _mm512_cvtps_pd(factor));
    const __m512d sums = _mm512_maskz_loadu_pd(in_range, c.distances + base);
    const unsigned stops = _mm512_mask_cmp_pd_mask(candidate, sums, bound, _CMP_NGE_UQ);
    if (stops != 0) return base + static_cast<size_t>(std::countr_zero(stops));
  }
  return c.k;
}

// The visits of a run sixteen at a time, as avx2.cc makes them eight at a time: each group
// decides what its bounds can, the visits they leave undecided are queued (their points'
// coordinates fetched ahead) and, once kQueueFlush or more wait, decided in order from their
// sums (avx2::decide_queued). The first that moves its point ends the run.
template <int kVectors>
size_t bounded_visits(const QuickVisitState& s, size_t first, size_t groups,
                      int64_t first_step, double* to_own) {
  const QuickTables& t = s.tables;
  const float* const stamps = reinterpret_cast<const float*>(t.stamp);
  uint32_t queued[kQueueFlush + 16];
  size_t waiting = 0;
  const __m512i one = _mm512_set1_epi32(1);
  const Int16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Of sixteen (upper, lower) pairs in two vectors, the uppers and the lowers.
  const __m512i uppers = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26,
                                           28, 30);
  const __m512i lowers = _mm512_add_epi32(uppers, one);
  const float* const points = s.points;
  const size_t n = s.centres.n;
  const size_t last = n != 0 ? n - 1 : 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t point = first + 16 * g;
    fetch_point_arrays_ahead(s, point, 16);
    const __m512i own_cluster = _mm512_sub_epi32(_mm512_loadu_si512(s.IC1 + point), one);
    const __m512i second_cluster = _mm512_sub_epi32(_mm512_loadu_si512(s.IC2 + point), one);
    const __m512 own_factor = look_up<kVectors>(t.own_factor, own_cluster);
    // A cluster of one point has a NaN factor (QuickTableEntry).
    const Int16 movable = reinterpret_cast<Int16>(own_factor == own_factor);
    const Int16 steps =
        static_cast<int32_t>(first_step + static_cast<int64_t>(16 * g)) + lane;
    const QuickVisit<SixteenLanes> visit = quick_visit<SixteenLanes>(
        movable, reinterpret_cast<Int16>(look_up<kVectors>(stamps, own_cluster)),
        reinterpret_cast<Int16>(look_up<kVectors>(stamps, second_cluster)), steps);
    unsigned undecided = lanes_set(visit.test);
    if (undecided != 0) {
      const __m512 pairs_low = _mm512_loadu_ps(s.bounds + point);
      const __m512 pairs_high = _mm512_loadu_ps(s.bounds + point + 8);
      undecided &= ~lanes_set(quick_visit_stays<SixteenLanes>(
          _mm512_permutex2var_ps(pairs_low, uppers, pairs_high),
          _mm512_permutex2var_ps(pairs_low, lowers, pairs_high),
          look_up<kVectors>(t.drift, own_cluster), look_up<kVectors>(t.drift, second_cluster),
          own_factor, look_up<kVectors>(t.second_factor, second_cluster)));
    }
    const unsigned recomputes = lanes_set(visit.recompute);
    // The pending flags of the visits decided here that recompute their cost: set to 1, the
    // others left as they are.
    _mm_mask_storeu_epi8(s.cost_pending + point, static_cast<__mmask16>(recomputes & ~undecided),
                         _mm_set1_epi8(1));
    if (undecided == 0) continue;
    // The undecided lanes, packed, as queue entries (2 v + 1 where the visit recomputes its
    // cost); each point's first and last coordinate fetched (a point may span two lines).
    const __m512i entries = _mm512_or_si512(
        _mm512_slli_epi32(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(16 * g)),
                                           reinterpret_cast<__m512i>(lane)),
                          1),
        _mm512_and_si512(reinterpret_cast<__m512i>(visit.recompute), one));
    _mm512_mask_compressstoreu_epi32(queued + waiting, static_cast<__mmask16>(undecided),
                                     entries);
    for (unsigned rest = undecided; rest != 0; rest &= rest - 1) {
      fetch_point(points + (point + static_cast<unsigned>(std::countr_zero(rest))) * n, last);
    }
    waiting += static_cast<size_t>(std::popcount(undecided));
    if (waiting >= kQueueFlush) {
      const size_t whole = waiting / 4 * 4;
      const size_t moved = avx2::decide_queued(s, first, queued, whole, to_own);
      if (moved != SIZE_MAX) return moved;
      waiting -= whole;
      for (size_t e = 0; e < waiting; ++e) queued[e] = queued[whole + e];
    }
  }
  if (waiting > 0) {
    const size_t moved = avx2::decide_queued(s, first, queued, waiting, to_own);
    if (moved != SIZE_MAX) return moved;
  }
  return 16 * groups;
}

using BoundedVisits = size_t (*)(const QuickVisitState&, size_t, size_t, int64_t, double*);
inline BoundedVisits bounded_visits_of(size_t k) {
  if (k <= 16) return bounded_visits<1>;
  if (k <= 32) return bounded_visits<2>;
  if (k <= 64) return bounded_visits<4>;
  return bounded_visits<8>;
}

// Beyond this many clusters the tables are gathered, eight at a time faster than sixteen: the
// AVX2 kernels make the visits.
constexpr size_t kMostClustersPermuted = 128;

size_t plain_quick_visits_avx512(const QuickVisitState& s, size_t first, size_t count,
                                 int64_t first_step, double* to_own) {
  if (s.tables.clusters > kMostClustersPermuted) {
    return kAvx2Kernels.plain_quick_visits(s, first, count, first_step, to_own);
  }
  const size_t groups = count / 16;
  const size_t plain = bounded_visits_of(s.tables.clusters)(s, first, groups, first_step, to_own);
  if (plain < 16 * groups || plain == count) return plain;
  // The last few visits eight at a time and one by one.
  return plain + kAvx2Kernels.plain_quick_visits(s, first + plain, count - plain,
                                                 first_step + static_cast<int64_t>(plain),
                                                 to_own);
}

}  // namespace
}  // namespace as136::engine::avx512

namespace as136::engine {

const Kernels kAvx512Kernels = {"avx512", avx512::all_distances_avx512,
                                avx512::next_candidate_avx512,
                                avx512::plain_quick_visits_avx512};

}  // namespace as136::engine

#endif  // __x86_64__
