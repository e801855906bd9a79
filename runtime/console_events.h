// Console events: the interrupt, break and close of the console, as signals on Linux.
//
//   SIGINT   interrupt ("control-C")           ends the process by SIGINT itself (130 to a shell)
//   SIGQUIT  break ("control-BREAK")           exit status 1
//   SIGHUP   console closed ("window-CLOSE")   exit status 2
//
// A console signal that is ignored when the program starts (nohup ignores SIGHUP; a shell without
// job control starts background jobs with SIGINT and SIGQUIT ignored) stays ignored: the run was
// detached from it on purpose. Blocking it would let it queue for sigwait even though ignored, so
// it is left out of the set. The others are blocked in every thread of the run and awaited with
// sigwait on a thread of their own, which reports message 200 with the event's word, closes
// every connected unit and ends the process, without waiting for the run's thread (which may be
// blocked reading a terminal or writing to a pipe nobody reads). It ends the run through end_run
// (end_of_run.h), so a record being written to a regular file is finished before the end.
//
// The interrupt does not end with status 0 as a plain console handler would: a script must not
// take an aborted run for a success, so after the diagnostic and the closing the default action
// of SIGINT is restored and the signal raised again.
#pragma once

#include <string_view>

namespace as136::runtime {

struct ConsoleEvent {
  int signal;
  std::string_view word;  // the event's word in message 200
  int exit_status;        // for SIGINT, the status if raising the signal failed to end the process
};

// The event of `signal`, or nullptr when the signal is not a console event.
const ConsoleEvent* find_console_event(int signal);

// Whether `signal` is ignored in the process now (at start-up: when the program was started).
bool ignored_at_start(int signal);

// Blocks the console signals not ignored at start in the calling thread, so every thread it starts later inherits the
// block, and starts the thread that waits for them.
// REQUIRES: called on the main thread before any other thread of the run is started.
void start_console_event_thread();

}  // namespace as136::runtime
