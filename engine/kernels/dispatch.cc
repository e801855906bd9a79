// The choice of kernels. Compiled for the target's baseline processor, like everything but the
// kernels themselves: it runs before anything knows what the processor supports.
#include "engine/kernels/kernels.h"

#include <functional>
#include <vector>

#include "engine/kernels/targets.h"
#include "port/processor.h"

namespace as136::engine {
namespace {

// The AVX2 table, where a processor with `features` runs it.
const Kernels* avx2_kernels([[maybe_unused]] const port::ProcessorFeatures& features) {
#if defined(__x86_64__)
  if (features.avx2) return &kAvx2Kernels;
#endif
  return nullptr;
}

// The AVX-512 table, where a processor with `features` runs it (it uses AVX2 kernels too).
const Kernels* avx512_kernels([[maybe_unused]] const port::ProcessorFeatures& features) {
#if defined(__x86_64__)
  if (features.avx512 && features.avx2) return &kAvx512Kernels;
#endif
  return nullptr;
}

}  // namespace

const Kernels& portable_kernels() { return kPortableKernels; }

const Kernels& best_kernels() {
  static const Kernels& best = [] {
    const Kernels* fastest = &kPortableKernels;
    for (const KernelTarget& target : kernel_targets()) {
      if (target.kernels != nullptr) fastest = target.kernels;
    }
    return std::cref(*fastest);
  }();
  return best;
}

std::vector<KernelTarget> kernel_targets() { return kernel_targets(port::processor_features()); }

std::vector<KernelTarget> kernel_targets(const port::ProcessorFeatures& features) {
  return {{"portable", &kPortableKernels},
          {"avx2", avx2_kernels(features)},
          {"avx512", avx512_kernels(features)}};
}

}  // namespace as136::engine
