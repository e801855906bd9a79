#include "runtime/console_events.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/end_of_run.h"
#include "runtime/message_catalog.h"

namespace as136::runtime {

namespace {

constexpr EndingSignal kEndingSignals[] = {
    {SIGINT, "control-C", true, 128 + SIGINT},
    {SIGQUIT, "control-BREAK", false, 1},
    {SIGHUP, "window-CLOSE", false, 2},
    {SIGTERM, "", true, 128 + SIGTERM},
    {SIGXCPU, "", true, 128 + SIGXCPU},
};

// The signals that this run handles: those not ignored when the program started. A process
// started with one of them ignored (nohup; a background job of a script) has been detached from
// it on purpose, and it stays ignored.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const EndingSignal& ending : kEndingSignals) {
    if (!ignored_at_start(ending.signal)) sigaddset(&set, ending.signal);
  }
  return set;
}

// Message 200 with the event's word for a console event, then the end of the run, by the signal
// itself where it says so.
[[noreturn]] void end_run_for(const EndingSignal& ending) {
  const bool console_event = !ending.word.empty();
  end_run({.message = console_event ? kConsoleEvent : 0,
           .args = {ending.word},
           .exit_status = ending.exit_status,
           .end_by_signal = ending.ends_by_signal ? ending.signal : 0});
}

void* wait_for_ending_signals(void*) {
  const sigset_t set = ending_signals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (const EndingSignal* ending = find_ending_signal(signal)) end_run_for(*ending);
  }
}

}  // namespace

bool ignored_at_start(int signal) {
  struct sigaction action {};
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

const EndingSignal* find_ending_signal(int signal) {
  for (const EndingSignal& ending : kEndingSignals) {
    if (ending.signal == signal) return &ending;
  }
  return nullptr;
}

void block_ending_signals() {
  const sigset_t set = ending_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_console_event_thread() {
  const sigset_t set = ending_signals();
  if (sigisemptyset(&set)) return;  // every one ignored: nothing to wait for
  block_ending_signals();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_ending_signals, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    // Without the thread nobody would wait for them: leave the signals their default actions.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace as136::runtime
