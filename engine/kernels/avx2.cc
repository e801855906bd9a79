// The AVX2 kernels: 4 doubles a vector. This file alone is compiled with AVX2 instructions
// (-mavx2, no fused multiply-add); dispatch.cc hands its table out only on a processor that has
// them.
//
// Every function of a header that this file calls is either always inlined (engine/distances.h,
// the visit rule of engine/quick_visit.h, the intrinsics) or works on integers alone
// (std::min, std::countr_zero): an out-of-line copy made here, with AVX2 instructions, could
// otherwise be the one the linker keeps for the portable callers too. The file's own functions
// are in namespace avx2, and instruction_sets_test.sh finds AVX instructions in the program
// nowhere else (but in the AVX-512 kernels').
#if defined(__x86_64__)

#if !defined(__AVX2__)
#error "engine/kernels/avx2.cc is compiled with -mavx2"
#endif

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/kernels/targets.h"
#include "engine/quick_visit.h"

namespace as136::engine::avx2 {
namespace {

using std::size_t;

// AVX2: 4 doubles a vector, up to 6 vectors (24 clusters) in flight per pass over the point.
template <int kVectors>
inline void avx2_block(const float* x, const Centres& c, size_t l, double* out) {
  __m256d acc[kVectors];
  for (int v = 0; v < kVectors; ++v) acc[v] = _mm256_setzero_pd();
  for (size_t j = 0; j < c.n; ++j) {
    const __m256d xv = _mm256_set1_pd(static_cast<double>(x[j]));
    const double* row = c.lanes + j * c.stride + l;
    for (int v = 0; v < kVectors; ++v) {
      const __m256d d = _mm256_sub_pd(xv, _mm256_loadu_pd(row + 4 * v));
      acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(d, d));
    }
  }
  for (int v = 0; v < kVectors; ++v) _mm256_storeu_pd(out + l + 4 * v, acc[v]);
}

void all_distances_avx2(const float* x, const Centres& c,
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

// Four clusters a vector: their bounds, one division each, and their tests side by side.
size_t next_candidate_avx2(const TransferCandidates& c,
                                                           size_t from, double best) {
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  const __m256d best4 = _mm256_set1_pd(best);
  for (size_t base = from & ~size_t{3}; base < c.k; base += 4) {
    const __m128i l = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(base)), lane);
    const __m128i in_range = _mm_and_si128(
        _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int32_t>(c.k)), l),
        _mm_cmpgt_epi32(l, _mm_set1_epi32(static_cast<int32_t>(from) - 1)));
    __m128i candidate = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpeq_epi32(l, _mm_set1_epi32(static_cast<int32_t>(c.own))),
                     _mm_cmpeq_epi32(l, _mm_set1_epi32(static_cast<int32_t>(c.second)))),
        in_range);
    if (!c.every_cluster) {
      const __m128i live_until = _mm_maskload_epi32(c.live_until + base, in_range);
      candidate = _mm_and_si128(candidate,
                                _mm_cmpgt_epi32(live_until, _mm_set1_epi32(c.step)));
    }
    // Lanes past k divide by 1, not by 0.
    const __m128 factor = _mm_blendv_ps(
        _mm_set1_ps(1.0f), _mm_maskload_ps(c.addition_factor + base, in_range),
        _mm_castsi128_ps(in_range));
    const __m256d bound = _mm256_div_pd(best4, _mm256_cvtps_pd(factor));
    const __m256d sums = _mm256_loadu_pd(c.distances + base);
    const int stops = _mm256_movemask_pd(_mm256_cmp_pd(sums, bound, _CMP_NGE_UQ)) &
                      _mm_movemask_ps(_mm_castsi128_ps(candidate));
    if (stops != 0) return base + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(stops)));
  }
  return c.k;
}

// Adds to the four sums held in acc the terms of coordinates j .. j + used - 1 (used 1 to 4),
// given as t[v] = the terms of coordinates j .. j + 3 of sum v: the four vectors are transposed
// so that each holds one coordinate of the four sums, and added coordinate after coordinate.
inline void add_transposed(__m256d t0, __m256d t1, __m256d t2, __m256d t3, size_t used,
                           __m256d& acc) {
  const __m256d u0 = _mm256_unpacklo_pd(t0, t1);  // t0[0] t1[0] t0[2] t1[2]
  const __m256d u1 = _mm256_unpackhi_pd(t0, t1);  // t0[1] t1[1] t0[3] t1[3]
  const __m256d u2 = _mm256_unpacklo_pd(t2, t3);
  const __m256d u3 = _mm256_unpackhi_pd(t2, t3);
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u0, u2, 0x20));  // coordinate j
  if (used > 1) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u1, u3, 0x20));
  if (used > 2) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u0, u2, 0x31));
  if (used > 3) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(u1, u3, 0x31));
}

// Four points, each with its two clusters: the sums S(x_v, own_v) and
// S(x_v, second_v), v = 0..3, in lanes (own0, second0, own1, second1) of sums[0] and
// (own2, second2, own3, second3) of sums[1]. The terms of four coordinates of each sum are
// formed in one vector, every four such vectors transposed so that each holds one coordinate
// of four sums, and added coordinate after coordinate: each lane adds its own terms in order.
// The two halves are formed in one loop so that their additions overlap.
class FourPointSums {
 public:
  FourPointSums(const float* const x[4], const double* const rows[8], size_t n) : n_(n) {
    for (int v = 0; v < 4; ++v) x_[v] = x[v];
    for (int r = 0; r < 8; ++r) rows_[r] = rows[r];
  }

  // kLeft is n % 4, the coordinates after the last whole block of four.
  template <size_t kLeft>
  void form(__m256d sums[2]) const {
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= n_; j += 4) add_block(j, acc0, acc1);
    // The last one to three coordinates: a pair, then a single one. Their terms are formed
    // already in the lanes of the sums, so they need no transposition.
    if constexpr (kLeft >= 2) {
      add_pair(0, j, acc0);
      add_pair(2, j, acc1);
      j += 2;
    }
    if constexpr (kLeft % 2 == 1) {
      add_single(0, j, acc0);
      add_single(2, j, acc1);
    }
    sums[0] = acc0;
    sums[1] = acc1;
  }

 private:
  // Four coordinates of a point.
  static __m256d load(const float* from) { return _mm256_cvtps_pd(_mm_loadu_ps(from)); }
  // Four coordinates of a wide row, padding included.
  static __m256d load(const double* from) { return _mm256_loadu_pd(from); }
  static __m256d square(__m256d d) { return _mm256_mul_pd(d, d); }

  void add_block(size_t j, __m256d& acc0, __m256d& acc1) const {
    const __m256d a0 = load(x_[0] + j), a1 = load(x_[1] + j);
    const __m256d a2 = load(x_[2] + j), a3 = load(x_[3] + j);
    add_transposed(square(_mm256_sub_pd(a0, load(rows_[0] + j))),
                   square(_mm256_sub_pd(a0, load(rows_[1] + j))),
                   square(_mm256_sub_pd(a1, load(rows_[2] + j))),
                   square(_mm256_sub_pd(a1, load(rows_[3] + j))), 4, acc0);
    add_transposed(square(_mm256_sub_pd(a2, load(rows_[4] + j))),
                   square(_mm256_sub_pd(a2, load(rows_[5] + j))),
                   square(_mm256_sub_pd(a3, load(rows_[6] + j))),
                   square(_mm256_sub_pd(a3, load(rows_[7] + j))), 4, acc1);
  }

  // Coordinates j and j + 1 of points v and w = v + 1 (v = 0 or 2) to both their clusters.
  // The squared differences (x_v - own_v, x_w - own_w) and (x_v - second_v, x_w - second_w),
  // each over the two coordinates, interleave into coordinate j of the four sums, then j + 1.
  void add_pair(size_t v, size_t j, __m256d& acc) const {
    int64_t pair_v, pair_w;  // two coordinates of each point, as they lie in memory
    std::memcpy(&pair_v, x_[v] + j, sizeof pair_v);
    std::memcpy(&pair_w, x_[v + 1] + j, sizeof pair_w);
    const __m256d x = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_set_epi64x(pair_w, pair_v)));
    const __m256d own =
        square(_mm256_sub_pd(x, two_pairs(rows_[2 * v] + j, rows_[2 * v + 2] + j)));
    const __m256d other =
        square(_mm256_sub_pd(x, two_pairs(rows_[2 * v + 1] + j, rows_[2 * v + 3] + j)));
    acc = _mm256_add_pd(acc, _mm256_unpacklo_pd(own, other));
    acc = _mm256_add_pd(acc, _mm256_unpackhi_pd(own, other));
  }

  // Coordinate j of points v and v + 1 to both their clusters, formed in the lanes of the sums.
  void add_single(size_t v, size_t j, __m256d& acc) const {
    const double a = x_[v][j], b = x_[v + 1][j];
    const __m256d x = _mm256_setr_pd(a, a, b, b);
    const __m256d centre = _mm256_setr_pd(rows_[2 * v][j], rows_[2 * v + 1][j],
                                          rows_[2 * v + 2][j], rows_[2 * v + 3][j]);
    acc = _mm256_add_pd(acc, square(_mm256_sub_pd(x, centre)));
  }

  // Two doubles from `low`, then two from `high`.
  static __m256d two_pairs(const double* low, const double* high) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high),
                                1);
  }

  size_t n_;
  const float* x_[4];
  const double* rows_[8];
};

// Eight visits side by side, one in each lane, for the rule of a visit (engine/quick_visit.h).
using Int8 = int32_t __attribute__((vector_size(32)));
using EightLanes = VectorLanes<Int8, float __attribute__((vector_size(32)))>;

// The lanes of a mask that are set, as bits 0 to 7.
inline unsigned lanes_set(Int8 mask) {
  return static_cast<unsigned>(_mm256_movemask_ps(reinterpret_cast<__m256>(mask)));
}

// Which of the eight entries of a vector of 8 a cluster number picks, and which vector: the
// cluster's bits 3 and 4 moved to the sign bits, which the blends read.
struct TableIndex {
  explicit TableIndex(__m256i l)
      : cluster(l),
        bit3(_mm256_castsi256_ps(_mm256_slli_epi32(l, 28))),
        bit4(_mm256_castsi256_ps(_mm256_slli_epi32(l, 27))) {}
  __m256i cluster;
  __m256 bit3, bit4;
};

// One of the per-cluster tables (engine/kernels/kernels.h, QuickTables), read for eight
// clusters at once: from kVectors vectors of 8 entries (1 to 4, up to 32 clusters) by
// permutations and blends, or with kVectors = 0 by a gather.
template <int kVectors>
[[gnu::always_inline]] inline __m256 look_up(const float* table, const TableIndex& at) {
  if constexpr (kVectors == 0) {
    return _mm256_i32gather_ps(table, at.cluster, 4);
  } else {
    auto part = [&](int v) {
      return _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8 * v), at.cluster);
    };
    if constexpr (kVectors == 1) return part(0);
    const __m256 low = _mm256_blendv_ps(part(0), part(1), at.bit3);
    if constexpr (kVectors == 2) return low;
    if constexpr (kVectors == 3) return _mm256_blendv_ps(low, part(2), at.bit4);
    return _mm256_blendv_ps(low, _mm256_blendv_ps(part(2), part(3), at.bit3), at.bit4);
  }
}

// Byte v of entry `mask` is 1 where bit v of the mask is set.
constexpr std::array<uint64_t, 256> kBytesOfLanes = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (unsigned v = 0; v < 8; ++v) {
      if ((mask >> v) & 1u) table[mask] |= uint64_t{1} << (8 * v);
    }
  }
  return table;
}();

// Sets the pending flags of the visits of a group of eight (eight flags from `flags`) whose
// lanes are set in `lanes`.
inline void set_pending(uint8_t* flags, unsigned lanes) {
  uint64_t eight;
  std::memcpy(&eight, flags, sizeof eight);
  eight |= kBytesOfLanes[lanes];
  std::memcpy(flags, &eight, sizeof eight);
}

// Forms the sums of `count` undecided visits of a run (from point `first` on: each entry is
// 2 v + 1 for visit v where it recomputes its removal cost, 2 v where not), four visits
// together, and decides them one after another in order (quick_visit_from_sums); returns the
// first that moves its point, with S(x, p) in *to_own, or SIZE_MAX. kLeft is n % 4.
template <size_t kLeft>
size_t decide_queued(const QuickVisitState& s, size_t first, const uint32_t* queued,
                     size_t count, double* to_own) {
  const Centres& c = s.centres;
  const size_t n = c.n;
  for (size_t done = 0; done < count; done += 4) {
    const size_t in_group = std::min<size_t>(4, count - done);
    const float* x[4];
    const double* rows[8];
    for (size_t v = 0; v < 4; ++v) {
      const size_t point = first + queued[done + (v < in_group ? v : 0)] / 2;
      x[v] = s.points + point * n;
      rows[2 * v] = c.wide_row_of[s.IC1[point]];
      rows[2 * v + 1] = c.wide_row_of[s.IC2[point]];
    }
    __m256d sums[2];
    FourPointSums(x, rows, n).form<kLeft>(sums);
    alignas(32) double own[4], second[4];
    _mm256_store_pd(own, _mm256_permute4x64_pd(_mm256_unpacklo_pd(sums[0], sums[1]), 0xD8));
    _mm256_store_pd(second, _mm256_permute4x64_pd(_mm256_unpackhi_pd(sums[0], sums[1]), 0xD8));
    for (size_t v = 0; v < in_group; ++v) {
      const size_t visit = queued[done + v] / 2;
      const size_t point = first + visit;
      const size_t p = static_cast<size_t>(s.IC1[point] - 1);
      const size_t q = static_cast<size_t>(s.IC2[point] - 1);
      if (quick_visit_from_sums(s, point, p, q, queued[done + v] % 2 != 0, own[v], second[v])) {
        *to_own = own[v];
        return visit;
      }
    }
  }
  return SIZE_MAX;
}

// The visits of a run eight at a time. Each group of eight first decides what its bounds can,
// reading its clusters' entries of the tables with kVectors (see look_up); the visits they
// leave undecided are queued (their points' coordinates fetched ahead), and once kQueueFlush or
// more visits wait, from any groups, their sums (both sums of each) are formed four visits
// together and the visits decided one after another in order (quick_visit_from_sums). The
// first that moves its point ends the run: the queued visits after it are dropped, and the
// pending flags that later visits set are set again or cleared when the stage makes them
// again. kLeft is n % 4.
template <size_t kLeft, int kVectors>
size_t bounded_visits(const QuickVisitState& s, size_t first, size_t groups,
                      int64_t first_step, double* to_own) {
  const QuickTables& t = s.tables;
  const float* const stamps = reinterpret_cast<const float*>(t.stamp);
  // The visits (from `first`) whose sums are to be formed, each as 2 v + 1 where it
  // recomputes its removal cost, 2 v where not.
  uint32_t queued[kQueueFlush + 8];
  size_t waiting = 0;
  const __m256i one = _mm256_set1_epi32(1);
  const Int8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const float* const points = s.points;
  const size_t n = s.centres.n;
  const size_t last = n != 0 ? n - 1 : 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t point = first + 8 * g;
    fetch_point_arrays_ahead(s, point, 8);
    const TableIndex own_cluster(_mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.IC1 + point)), one));
    const TableIndex second_cluster(_mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.IC2 + point)), one));
    const __m256 own_factor = look_up<kVectors>(t.own_factor, own_cluster);
    // A cluster of one point has a NaN factor (QuickTableEntry).
    const Int8 movable = reinterpret_cast<Int8>(own_factor == own_factor);
    const Int8 steps = static_cast<int32_t>(first_step + static_cast<int64_t>(8 * g)) + lane;
    const QuickVisit<EightLanes> visit = quick_visit<EightLanes>(
        movable, reinterpret_cast<Int8>(look_up<kVectors>(stamps, own_cluster)),
        reinterpret_cast<Int8>(look_up<kVectors>(stamps, second_cluster)), steps);
    const unsigned recomputes = lanes_set(visit.recompute);
    unsigned undecided = lanes_set(visit.test);
    if (undecided != 0) {
      // Eight (upper, lower) pairs: the uppers into one vector, the lowers into another.
      const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
      const __m256 first4 = _mm256_permutevar8x32_ps(
          _mm256_loadu_ps(reinterpret_cast<const float*>(s.bounds + point)), halves);
      const __m256 last4 = _mm256_permutevar8x32_ps(
          _mm256_loadu_ps(reinterpret_cast<const float*>(s.bounds + point + 4)), halves);
      const __m256 upper = _mm256_permute2f128_ps(first4, last4, 0x20);
      const __m256 lower = _mm256_permute2f128_ps(first4, last4, 0x31);
      undecided &= ~lanes_set(quick_visit_stays<EightLanes>(
          upper, lower, look_up<kVectors>(t.drift, own_cluster),
          look_up<kVectors>(t.drift, second_cluster), own_factor,
          look_up<kVectors>(t.second_factor, second_cluster)));
    }
    set_pending(s.cost_pending + point, recomputes & ~undecided);
    if (undecided == 0) continue;
    // Undecided visits are few (a few in a hundred): queued one by one, each point fetched.
    for (unsigned rest = undecided; rest != 0; rest &= rest - 1) {
      const unsigned v = static_cast<unsigned>(std::countr_zero(rest));
      queued[waiting++] = static_cast<uint32_t>(2 * (8 * g + v) + ((recomputes >> v) & 1u));
      fetch_point(points + (point + v) * n, last);
    }
    if (waiting >= kQueueFlush) {
      const size_t whole = waiting / 4 * 4;
      const size_t moved = decide_queued<kLeft>(s, first, queued, whole, to_own);
      if (moved != SIZE_MAX) return moved;
      waiting -= whole;
      std::memmove(queued, queued + whole, waiting * sizeof queued[0]);
    }
  }
  if (waiting > 0) {
    const size_t moved = decide_queued<kLeft>(s, first, queued, waiting, to_own);
    if (moved != SIZE_MAX) return moved;
  }
  return 8 * groups;
}

// The visits for points of n coordinates into k clusters: the last partial block of
// coordinates is then of known length, and the tables' reads of known form.
using BoundedVisits = size_t (*)(const QuickVisitState&, size_t, size_t, int64_t, double*);
template <size_t kLeft>
BoundedVisits bounded_visits_for_tables(size_t entries_read) {
  switch (entries_read) {
    case 8: return bounded_visits<kLeft, 1>;
    case 16: return bounded_visits<kLeft, 2>;
    case 24: return bounded_visits<kLeft, 3>;
    case 32: return bounded_visits<kLeft, 4>;
    default: return bounded_visits<kLeft, 0>;
  }
}
inline BoundedVisits bounded_visits_of(size_t n, size_t k) {
  // Up to 32 clusters the tables are read as vectors of 8; beyond, gathered.
  const size_t entries_read = k <= 32 ? (k + 7) / 8 * 8 : 0;
  switch (n % 4) {
    case 1: return bounded_visits_for_tables<1>(entries_read);
    case 2: return bounded_visits_for_tables<2>(entries_read);
    case 3: return bounded_visits_for_tables<3>(entries_read);
    default: return bounded_visits_for_tables<0>(entries_read);
  }
}

size_t plain_quick_visits_avx2(const QuickVisitState& s, size_t first, size_t count,
                               int64_t first_step, double* to_own) {
  const size_t groups = count / 8;
  const size_t plain =
      bounded_visits_of(s.centres.n, s.tables.clusters)(s, first, groups, first_step, to_own);
  if (plain < 8 * groups || plain == count) return plain;
  return plain + portable_plain_quick_visits(s, first + plain, count - plain,
                                             first_step + static_cast<int64_t>(plain), to_own);
}

}  // namespace

// What other targets' kernels (engine/kernels/targets.h) take from these.
size_t decide_queued(const QuickVisitState& s, size_t first, const uint32_t* queued,
                     size_t count, double* to_own) {
  switch (s.centres.n % 4) {
    case 1: return decide_queued<1>(s, first, queued, count, to_own);
    case 2: return decide_queued<2>(s, first, queued, count, to_own);
    case 3: return decide_queued<3>(s, first, queued, count, to_own);
    default: return decide_queued<0>(s, first, queued, count, to_own);
  }
}

}  // namespace as136::engine::avx2

namespace as136::engine {

const Kernels kAvx2Kernels = {"avx2", avx2::all_distances_avx2, avx2::next_candidate_avx2,
                              avx2::plain_quick_visits_avx2};

}  // namespace as136::engine

#endif  // __x86_64__
