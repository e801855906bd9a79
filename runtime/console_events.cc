#include "runtime/console_events.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/end_of_run.h"
#include "runtime/message_catalog.h"

namespace as136::runtime {

namespace {

constexpr ConsoleEvent kConsoleEvents[] = {
    {SIGINT, "control-C", 128 + SIGINT},
    {SIGQUIT, "control-BREAK", 1},
    {SIGHUP, "window-CLOSE", 2},
};

// The console signals that this run handles: those not ignored when the program started. A
// process started with one of them ignored (nohup; a background job of a script) has been
// detached from it on purpose, and it stays ignored.
sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const ConsoleEvent& event : kConsoleEvents) {
    if (!ignored_at_start(event.signal)) sigaddset(&set, event.signal);
  }
  return set;
}

// Message 200 with the event's word, then the units closed; the interrupt ends the process by
// SIGINT itself.
[[noreturn]] void end_run_for(const ConsoleEvent& event) {
  end_run({.message = kConsoleEvent,
           .args = {event.word},
           .exit_status = event.exit_status,
           .end_by_signal = event.signal == SIGINT ? SIGINT : 0});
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

bool ignored_at_start(int signal) {
  struct sigaction action {};
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

const ConsoleEvent* find_console_event(int signal) {
  for (const ConsoleEvent& event : kConsoleEvents) {
    if (event.signal == signal) return &event;
  }
  return nullptr;
}

void start_console_event_thread() {
  const sigset_t set = console_signals();
  if (sigisemptyset(&set)) return;  // every one ignored: nothing to wait for
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_console_events, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    // Without the thread nobody would wait for them: leave the signals their default actions.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace as136::runtime
