// The ends of a run.
//
// Every way a run ends goes through end_run, which does not return:
//   1. it claims the end of the run: exactly one ending happens; another thread that tries to end
//      the run as well waits for the process to end;
//   2. it stops record output (announce_ending, output_gate.h) and takes output_mutex(), so that a
//      record being written to a regular file is finished first (waiting no longer than
//      kRecordWaitMilliseconds); a record being written to a pipe, FIFO, terminal or socket is
//      not waited for at all (record_may_block): a write blocked because nobody reads must not
//      keep the run from ending, and such a reader may get a cut last line;
//   3. it writes the diagnostic, if any, to standard error in one write;
//   4. on the run's thread, it closes every connected unit (a close that fails is reported in
//      turn as 28, and the process ends with that status). On any other thread (the one that
//      waits for console events and termination requests) the units are left alone: the run's
//      thread may be in the middle of reading or connecting one, and closing it or freeing its
//      buffers from here would pull them from under it. The process's end closes their files
//      and releases their locks, and nothing is lost: every record is written to its file whole
//      as soon as it is complete, never held back;
//   5. it ends the process with _exit, as other threads may still be running; or, where the
//      ending says so, by a signal's default action, with core dumps turned off first.
//
// A failure that a statement has no branch for is reported on standard error as
//   "forrtl: severe (N): <catalog text>" CR LF, then a listing of the active calls;
// where the unit holds an operating-system error code, the line "forrtl: <the system's text>"
// CR LF comes first, in the same write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "runtime/message_catalog.h"
#include "textio/messages.h"

namespace as136::textio {
struct Unit;
}  // namespace as136::textio

namespace as136::runtime {

// How long the end of the run waits for a record being written to a regular file on another
// thread; such a write always completes, so the limit only guards against a stalled disk.
inline constexpr int kRecordWaitMilliseconds = 2000;

// One way of ending the run.
struct RunEnding {
  // The diagnostic written first, with the arguments of its template; 0 writes none.
  int32_t message = 0;
  std::initializer_list<FormatArg> args = {};
  // The unit that failed: the system's text for its error code comes first, and the code is
  // cleared. nullptr for a failure that concerns no unit.
  textio::Unit* unit = nullptr;
  // Where the listing of the active calls starts (see append_call_listing); nullptr starts it at
  // the composing of the diagnostic.
  const void* listing_start = nullptr;
  int exit_status = 0;
  // A signal raised, with its default action restored and core dumps turned off, once the units
  // are closed, so that the process ends by it; 0 for none. exit_status stands if raising it
  // does not end the process.
  int end_by_signal = 0;
};

// Ends the run as the header describes.
[[noreturn]] void end_run(const RunEnding& ending);

// Notes the calling thread as the run's thread, the one that uses the units. Until it is noted,
// every thread counts as the run's.
// REQUIRES: called on the main thread before any other thread of the run is started.
void note_run_thread();

// Reports failure `number` on `unit` (the system's text for the unit's error code first, when
// it holds one), closes every unit and ends the process with status `number`. The listing starts
// at the caller.
[[noreturn]] void report_io_failure(textio::Message number, textio::Unit& unit);

// Reports a failure that concerns no unit (kNoMemory) and ends the process as above.
[[noreturn]] void report_failure(textio::Message number);

// The normal end of a run: closes every connected unit, prints nothing, exits with status 0.
[[noreturn]] void stop_run();

// ---- The pieces of a diagnostic.

// Appends diagnostic `number` with the arguments of its template to `out`: the line
// "forrtl: <system text>" CR LF when `os_error` is not 0, the prefix of the message's severity,
// the text, CR LF, and for severities error and severe the listing of the active calls from
// `listing_start` (call_listing.h). A number the catalog does not hold is shown as severe with
// no text.
void compose_diagnostic(MessageBuffer& out, int32_t number,
                        std::initializer_list<FormatArg> args, int os_error,
                        const void* listing_start);

// Writes `text` to standard error in one write, going on after partial writes and
// interruptions. A standard error that cannot be written changes nothing.
void write_to_standard_error(std::string_view text);

}  // namespace as136::runtime
