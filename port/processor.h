// What the processor running the program supports: the one place that asks it.
//
// The engine picks its distance kernels from processor_features(); compile-time facts about the
// target (what the compiler may use everywhere) are in platform.h instead.
#pragma once

namespace as136::port {

// Instruction sets beyond the target's baseline that a fast path may use. Every member is false
// on a processor that is no x86.
struct ProcessorFeatures {
  bool sse2 = false;
  bool avx2 = false;
  bool avx512 = false;  // AVX-512 F, BW, VL and DQ, with the system saving their registers
};

// The processor's features, asked once, at the first call; safe to call before main (from the
// initialiser of another file's globals) and from any thread.
const ProcessorFeatures& processor_features();

// The address of the instruction that a signal interrupted, from the context its handler got
// (a ucontext_t); nullptr on a processor whose context this does not know.
const void* interrupted_instruction(const void* signal_context);

}  // namespace as136::port
