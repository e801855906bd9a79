// Processor exceptions: faults of the program itself, reported as severe diagnostics.
//
//   SIGSEGV  157 access violation; 170 stack overflow when the faulting address lies just below
//            the main thread's stack (its guard region)
//   SIGBUS   167 in-page error
//   SIGILL   168 illegal instruction; 166 privileged instruction (ILL_PRVOPC, ILL_PRVREG)
//   SIGFPE   164 integer divide by zero (FPE_INTDIV); 165 integer overflow (FPE_INTOVF);
//            172 any other code, with the exception code in its text
//
// The handlers run on an alternate signal stack, so a stack overflow can be reported too. The
// listing starts at the faulting instruction. Then the units are closed and the process ends
// with the message number. Every other signal keeps its default action.
#pragma once

#include <cstdint>

namespace as136::runtime {

// The extent of a thread's stack: its lowest and one past its highest address.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// How far below the lowest stack address a fault still counts as a stack overflow: a frame may
// reach this far past the end before it touches memory.
inline constexpr uintptr_t kStackGuardWindow = 256 * 1024;

struct ExceptionReport {
  int32_t number;  // message number
  int64_t code;    // for kOtherException: the exception code, 16 bits
};

// The report of signal `signal` with `si_code` `code` at `fault_address` (meaningful for
// SIGSEGV raised by the processor only). The exception code of kOtherException is
// (signal << 8) | (code & 0xff): the signal and its code in one 16-bit number.
ExceptionReport classify_processor_exception(int signal, int code, uintptr_t fault_address,
                                             StackBounds main_stack);

// Learns the calling (main) thread's stack bounds, gives the thread an alternate signal stack
// and installs the handlers of SIGSEGV, SIGBUS, SIGILL and SIGFPE, replacing any installed
// before (a sanitizer's among them). Returns false when a handler could not be installed.
bool install_processor_exception_handlers();

}  // namespace as136::runtime
