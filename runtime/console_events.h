// Signals that end a run from outside: the console's interrupt, break and close, and the
// requests to terminate.
//
//   SIGINT   interrupt ("control-C")           ends the process by SIGINT itself (130 to a shell)
//   SIGQUIT  break ("control-BREAK")           exit status 1
//   SIGHUP   console closed ("window-CLOSE")   exit status 2
//   SIGTERM  termination request (kill, timeout, service managers, batch schedulers)
//                                              ends the process by SIGTERM itself (143)
//   SIGXCPU  CPU-time limit reached (ulimit -t) ends the process by SIGXCPU itself (152), with no
//                                              core dump
//
// A signal of these that is ignored when the program starts (nohup ignores SIGHUP; a shell
// without job control starts background jobs with SIGINT and SIGQUIT ignored) stays ignored: the
// run was detached from it on purpose. Blocking it would let it queue for sigwait even though
// ignored, so it is left out of the set. The others are blocked in every thread of the run and
// awaited with sigwait on a thread of their own, which ends the run through end_run
// (end_of_run.h) without waiting for the run's thread (which may be blocked reading a terminal or
// writing to a pipe nobody reads): a record being written to a regular file is finished first,
// and the units are left to the process's end.
//
// A console event reports message 200 with the event's word. The interrupt does not end with
// status 0 as a plain console handler would: a script must not take an aborted run for a
// success, so after the diagnostic the default action of SIGINT is restored and the signal
// raised again. A termination request ends the run as Unix tools end: silently, by the signal
// itself, so that whoever sent it sees it in the status. SIGXCPU would dump core by default; a
// run that has used up its time has no fault to show, and a core of its points could be as large
// as the machine's memory, so it ends without one.
#pragma once

#include <string_view>

namespace as136::runtime {

struct EndingSignal {
  int signal;
  // The console event's word in message 200; empty for a termination request, which ends the
  // run without a diagnostic.
  std::string_view word;
  // After the ending the signal's default action ends the process, which then dies of it.
  bool ends_by_signal;
  // The exit status otherwise, or when raising the signal failed to end the process.
  int exit_status;
};

// The ending of `signal`, or nullptr when the signal does not end a run from outside.
const EndingSignal* find_ending_signal(int signal);

// Whether `signal` is ignored in the process now (at start-up: when the program was started).
bool ignored_at_start(int signal);

// Blocks the ending signals not ignored at start in the calling thread, so that they wait,
// pending, for the thread that will take them: one that comes before that thread is running is
// then not lost to its default action. The program calls it as the first thing it does, before
// the constructors of its libraries and its own (driver/main.cc); until then, while the system
// loads the program and its libraries, a signal still has its default action.
// REQUIRES: called on the main thread before any other thread of the run is started.
void block_ending_signals();

// Blocks the ending signals not ignored at start in the calling thread (block_ending_signals), so
// every thread it starts later inherits the block, and starts the thread that waits for them.
// REQUIRES: called on the main thread before any other thread of the run is started.
void start_console_event_thread();

}  // namespace as136::runtime
