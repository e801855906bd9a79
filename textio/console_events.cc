#include "textio/console_events.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "textio/diagnostics.h"
#include "textio/messages.h"
#include "textio/unit.h"

namespace as136 {

namespace {

constexpr ConsoleEvent kConsoleEvents[] = {
    {SIGINT, "control-C", 128 + SIGINT},
    {SIGQUIT, "control-BREAK", 1},
    {SIGHUP, "window-CLOSE", 2},
};

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const ConsoleEvent& event : kConsoleEvents) sigaddset(&set, event.signal);
  return set;
}

[[noreturn]] void end_run_for(const ConsoleEvent& event) {
  take_output_for_ending();  // never released: this is the end of the run
  MessageBuffer out;
  compose_diagnostic(out, kConsoleEvent, {event.word}, 0, nullptr);
  write_to_standard_error(out.view());
  close_units_for_ending();
  if (event.signal == SIGINT) {
    signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    raise(SIGINT);  // to this thread, where it is now unblocked: the process ends here
  }
  _exit(event.exit_status);
}

void* wait_for_console_events(void*) {
  const sigset_t set = console_signals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (const ConsoleEvent* event = find_console_event(signal)) end_run_for(*event);
  }
}

}  // namespace

const ConsoleEvent* find_console_event(int signal) {
  for (const ConsoleEvent& event : kConsoleEvents) {
    if (event.signal == signal) return &event;
  }
  return nullptr;
}

void start_console_event_thread() {
  const sigset_t set = console_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_console_events, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    // Without the thread nobody would wait for them: leave the signals their default actions.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace as136
