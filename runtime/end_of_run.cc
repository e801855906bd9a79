#include "runtime/end_of_run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "port/system_calls.h"
#include "runtime/call_listing.h"
#include "runtime/message_catalog.h"
#include "runtime/output_gate.h"
#include "textio/unit.h"

namespace as136::runtime {

namespace {

using textio::Unit;

// strerror_r comes in two forms: the XSI one returns an int and fills the buffer, the GNU one
// returns the text, which may lie outside the buffer. Whichever the C library declares picks
// its overload here.
[[maybe_unused]] std::string_view strerror_r_text(int result, const char* buffer) {
  return result == 0 ? std::string_view(buffer) : std::string_view();
}
[[maybe_unused]] std::string_view strerror_r_text(const char* result, const char*) {
  return result != nullptr ? std::string_view(result) : std::string_view();
}

// The system's text for error code `code`.
std::string_view system_text(int code, char* buffer, size_t size) {
  buffer[0] = '\0';
  return strerror_r_text(strerror_r(code, buffer, size), buffer);
}

// Set by the first thread that ends the run.
std::atomic<bool> g_ending_claimed{false};
// Set on the thread that ends the run: a fault while it does so goes on ending it.
thread_local volatile sig_atomic_t t_ending_here = 0;

// Step 1: the first ending goes on; an ending on another thread waits for the process to end.
// Returns false on the thread that has already claimed it (a fault while it ends the run).
bool claim_the_ending() {
  if (t_ending_here != 0) return false;
  if (g_ending_claimed.exchange(true)) {
    for (;;) pause();
  }
  t_ending_here = 1;
  return true;
}

// Step 2: no more records, and the one being written to a regular file finished. A record being
// written to a pipe, FIFO, terminal or socket is not waited for: its reader may never read, and
// the event must end the run all the same (that reader may get a cut last line). A fault that
// struck this very thread inside emit_record, with the mutex held, does not wait at all.
void take_output() {
  announce_ending();
  if (output_held_by_this_thread()) return;
  std::mutex& mutex = output_mutex();
  const timespec one_millisecond = {0, 1000 * 1000};
  for (int waited = 0; waited < kRecordWaitMilliseconds; ++waited) {
    if (mutex.try_lock()) return;  // never released: this is the end of the run
    if (record_may_block()) return;
    nanosleep(&one_millisecond, nullptr);
  }
}

// The run's thread, once noted (note_run_thread).
pthread_t g_run_thread;
std::atomic<bool> g_run_thread_noted{false};

bool on_the_runs_thread() {
  return !g_run_thread_noted.load(std::memory_order_acquire) ||
         pthread_equal(pthread_self(), g_run_thread) != 0;
}

// Step 4, on the run's thread: closes every connected unit; a close that fails is reported in
// turn, its listing starting at `listing_start`, and ends the process with status 28.
void close_the_units(const void* listing_start) {
  Unit* failed = nullptr;
  if (textio::close_all_units(failed) != textio::kNoFailure && failed != nullptr) {
    MessageBuffer out;
    compose_diagnostic(out, textio::kCloseError, {failed->number, std::string_view(failed->name)},
                       failed->os_error, listing_start);
    failed->os_error = 0;
    write_to_standard_error(out.view());
    _exit(textio::kCloseError);
  }
}

// Ends the process by `signal`'s default action. The run has ended as it was asked to: there is
// nothing for a core dump to show, so none is made (the limit alone would not stop a core
// handed to a program through the system's core pattern; a process that cannot be dumped makes
// none at all).
void end_by(int signal) {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // To this thread, where it is now unblocked: the process ends here.
  raise(signal);
}

}  // namespace

void note_run_thread() {
  g_run_thread = pthread_self();
  g_run_thread_noted.store(true, std::memory_order_release);
}

void compose_diagnostic(MessageBuffer& out, int32_t number,
                        std::initializer_list<FormatArg> args, int os_error,
                        const void* listing_start) {
  if (os_error != 0) {
    char text[256];
    out.append(find_message(kRuntimeNameRow)->text);
    out.append(": ");
    out.append(system_text(os_error, text, sizeof text));
    out.append("\r\n");
  }
  const CatalogRow* row = find_message(number);
  const Severity severity = row != nullptr ? row->severity : Severity::kSevere;
  const int32_t prefix_row = kSeverityPrefixRow + static_cast<int32_t>(severity);
  out.format(find_message(prefix_row)->text, {number});
  if (row != nullptr) out.format(row->text, args);
  out.append("\r\n");
  if (severity >= Severity::kError) append_call_listing(out, listing_start);
}

void write_to_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = port::system_calls().write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void end_run(const RunEnding& ending) {
  if (claim_the_ending()) take_output();
  if (ending.message != 0) {
    MessageBuffer out;
    int os_error = 0;
    if (ending.unit != nullptr) {
      os_error = ending.unit->os_error;
      ending.unit->os_error = 0;
    }
    compose_diagnostic(out, ending.message, ending.args, os_error, ending.listing_start);
    write_to_standard_error(out.view());
  }
  if (on_the_runs_thread()) close_the_units(__builtin_return_address(0));
  if (ending.end_by_signal != 0) end_by(ending.end_by_signal);
  _exit(ending.exit_status);
}

// The listings start at the caller: the statement that failed.
__attribute__((noinline)) void report_io_failure(textio::Message number, Unit& u) {
  end_run({.message = number,
           .args = {u.number, std::string_view(u.name)},
           .unit = &u,
           .listing_start = __builtin_return_address(0),
           .exit_status = number});
}

__attribute__((noinline)) void report_failure(textio::Message number) {
  end_run({.message = number, .listing_start = __builtin_return_address(0), .exit_status = number});
}

void stop_run() { end_run({.exit_status = 0}); }

}  // namespace as136::runtime
