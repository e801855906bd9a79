// The kernel tables as each target's file defines them; engine/kernels/kernels.h gives them out,
// knowing which of them the processor runs. Each table is a constant, made before any code
// runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kernels/kernels.h"

namespace as136::engine {

extern const Kernels kPortableKernels;  // portable.cc
#if defined(__x86_64__)
extern const Kernels kAvx2Kernels;  // avx2.cc
extern const Kernels kAvx512Kernels;  // avx512.cc

// The AVX2 kernel that the AVX-512 ones use where a vector of four doubles serves as well.
namespace avx2 {
// The sums and decisions of `count` undecided quick-transfer visits of a run that starts at
// point `first`, each entry 2 v + 1 for visit v where it recomputes its removal cost, 2 v
// where not, in order: the first that moves its point (S(x, p) in *to_own), or SIZE_MAX.
std::size_t decide_queued(const QuickVisitState& s, std::size_t first, const uint32_t* queued,
                          std::size_t count, double* to_own);
}  // namespace avx2
#endif

// How many points ahead of its visits a quick-transfer kernel fetches the point arrays it
// streams through (IC1, IC2, the bounds), with the hint that they need not stay in the shared
// cache: each sweep reads them once, and there they would push out what the sweep reads again
// soon, the coordinates of the points whose visits the bounds leave undecided. (A fetch past
// an array's end does nothing.)
inline constexpr std::size_t kQuickStreamAhead = 512;

// Those fetches, for a group of `visits` visits from point `point` on (a multiple of 8: the
// bounds of 8 points fill a cache line, the cluster numbers of 16).
[[gnu::always_inline]] inline void fetch_point_arrays_ahead(const QuickVisitState& s,
                                                            std::size_t point,
                                                            std::size_t visits) {
  __builtin_prefetch(s.IC1 + point + kQuickStreamAhead, 0, 0);
  __builtin_prefetch(s.IC2 + point + kQuickStreamAhead, 0, 0);
  for (std::size_t b = 0; b < visits; b += 8) {
    __builtin_prefetch(s.bounds + point + kQuickStreamAhead + b, 0, 0);
  }
}

// A quick-transfer kernel queues the visits that the bounds leave undecided, and forms their
// sums once this many wait: enough for their points' coordinates, fetched when a visit is
// queued (fetch_point), to arrive before they are needed.
inline constexpr std::size_t kQueueFlush = 16;

// The first and the last (`last` = n - 1, or 0) coordinate of point x (it may span two cache
// lines), to stay in the caches: the next sweep is likely to leave its visit undecided again.
// (The kernels hoist n out of their loops: their stores of flags may alias anything.)
[[gnu::always_inline]] inline void fetch_point(const float* x, std::size_t last) {
  __builtin_prefetch(x, 0, 3);
  __builtin_prefetch(x + last, 0, 3);
}

// The portable kernels that other targets use where they have nothing of their own.
std::size_t portable_next_candidate(const TransferCandidates& c, std::size_t from, double best);
std::size_t portable_plain_quick_visits(const QuickVisitState& s, std::size_t first,
                                        std::size_t count, int64_t first_step, double* to_own);

}  // namespace as136::engine
