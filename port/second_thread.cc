#include "port/second_thread.h"

#include <sched.h>
#include <signal.h>

#include <initializer_list>

namespace as136::port {

namespace {

// The stack of the second thread: its work is loops over arrays that live elsewhere. Enough
// for the sanitizers' builds as well, and small beside the default 8 MiB of address space, which
// a tight address-space limit would feel.
constexpr size_t kStackBytes = size_t{1} << 20;

}  // namespace

bool two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) >= 2;
}

bool SecondThread::start_routine(void* (*routine)(void*), void* argument) {
  if (running_ || !two_processors()) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kStackBytes);
  // The new thread inherits the signal mask in force here: every signal blocked but those that
  // the processor raises in the thread that faults, which a blocked mask would turn into a
  // silent death instead of the run's diagnostic; then the caller's mask back.
  sigset_t all, before;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  running_ = pthread_create(&thread_, &attributes, routine, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return running_;
}

void SecondThread::join() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

}  // namespace as136::port
