#include "runtime/processor_exceptions.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "port/processor.h"
#include "port/system_calls.h"
#include "runtime/end_of_run.h"
#include "runtime/message_catalog.h"

namespace as136::runtime {

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Room for the diagnostic buffer (16 KiB), the walk of the calls and dladdr, several times
// over: the sanitizers enlarge every frame.
constexpr size_t kAlternateStackSize = 256 * 1024;

// The main thread's stack, learnt at start-up by install_processor_exception_handlers and only
// read afterwards, by the handler.
StackBounds g_main_stack;

StackBounds stack_of_this_thread() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return {};
  void* low = nullptr;
  size_t size = 0;
  const int got = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  if (got != 0) return {};
  const auto base = reinterpret_cast<uintptr_t>(low);
  return {base, base + size};
}

void on_processor_exception(int signal, siginfo_t* info, void* context) {
  const ExceptionReport report = classify_processor_exception(
      signal, info->si_code, reinterpret_cast<uintptr_t>(info->si_addr), g_main_stack);
  end_run({.message = report.number,
           .args = {report.code, report.code},
           .listing_start = port::interrupted_instruction(context),
           .exit_status = report.number});
}

}  // namespace

ExceptionReport classify_processor_exception(int signal, int code, uintptr_t fault_address,
                                             StackBounds main_stack) {
  switch (signal) {
    case SIGSEGV: {
      // Only a fault the processor raised (si_code > 0) carries an address.
      const bool below_stack = code > 0 && main_stack.low != 0 && fault_address < main_stack.low &&
                               main_stack.low - fault_address <= kStackGuardWindow;
      return {below_stack ? kStackOverflow : kAccessViolation, 0};
    }
    case SIGBUS:
      return {kInPageError, 0};
    case SIGILL:
      if (code == ILL_PRVOPC || code == ILL_PRVREG) return {kPrivilegedInstruction, 0};
      return {kIllegalInstruction, 0};
    case SIGFPE:
      if (code == FPE_INTDIV) return {kIntegerDivideByZero, 0};
      if (code == FPE_INTOVF) return {kIntegerOverflow, 0};
      break;
  }
  return {kOtherException, ((signal << 8) | (code & 0xff)) & 0xffff};
}

bool install_processor_exception_handlers() {
  g_main_stack = stack_of_this_thread();

  void* stack = port::system_calls().mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t alternate = {};
    alternate.ss_sp = stack;
    alternate.ss_size = kAlternateStackSize;
    sigaltstack(&alternate, nullptr);
  }

  struct sigaction action = {};
  action.sa_sigaction = on_processor_exception;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&action.sa_mask);
  bool installed = true;
  for (const int signal : kHandledSignals) {
    struct sigaction now = {};
    // A sanitizer may have installed its own handler at start; ours must be the one in force.
    if (sigaction(signal, &action, nullptr) != 0 || sigaction(signal, nullptr, &now) != 0 ||
        (now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != on_processor_exception) {
      installed = false;
    }
  }
  return installed;
}

}  // namespace as136::runtime
