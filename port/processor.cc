#include "port/processor.h"

#include <ucontext.h>

namespace as136::port {

namespace {

ProcessorFeatures probe() {
  ProcessorFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  // Before main the C library's own probe may not have run yet.
  __builtin_cpu_init();
  features.sse2 = __builtin_cpu_supports("sse2");
  features.avx2 = __builtin_cpu_supports("avx2");
  // The compiler's probe counts a set only where the system saves its registers (XGETBV).
  features.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
#endif
  return features;
}

}  // namespace

const ProcessorFeatures& processor_features() {
  // The static's guarded initialisation makes concurrent first callers wait for a single probe;
  // later calls return the same object.
  static const ProcessorFeatures features = probe();
  return features;
}

const void* interrupted_instruction(const void* signal_context) {
  const auto* machine = &static_cast<const ucontext_t*>(signal_context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(machine->pc);
#else
  (void)machine;
  return nullptr;
#endif
}

}  // namespace as136::port
