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
#endif

// The portable kernels that other targets use where they have nothing of their own.
std::size_t portable_next_candidate(const TransferCandidates& c, std::size_t from, double best);
std::size_t portable_plain_quick_visits(const QuickVisitState& s, std::size_t first,
                                        std::size_t count, int64_t first_step, double* to_own);

}  // namespace as136::engine
