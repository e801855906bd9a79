// Run-time diagnostics and the ends of a run.
//
// A failure that a statement has no branch for is reported on standard error as
//   "forrtl: severe (N): <catalog text>" CR LF, then a listing of the active calls,
// all in one write; then every connected unit is closed and the process exits with N.
// Where the unit holds an operating-system error code, the line "forrtl: <the system's text>"
// CR LF comes first, in the same write.
//
// Every ending of the run (these, stop_run, a console event, a processor exception) first takes
// output_mutex() (unit.h) and never gives it back: exactly one ending happens, and it never cuts
// a record in half. The process ends with _exit, as other threads may still be running.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "textio/messages.h"

namespace as136 {

struct Unit;

// Start-up of a run, on the main thread before any other thread exists: masks every
// floating-point exception with rounding to nearest, ignores SIGPIPE (a write to a closed pipe
// then fails with EPIPE and is reported as 38), installs the handlers of processor exceptions
// and starts the thread that handles console events.
void start_up();

// Reports failure `number` on `unit` (the system's text for the unit's error code first, when
// it holds one), closes every unit and ends the process with status `number`.
[[noreturn]] void report_io_failure(int32_t number, Unit& unit);

// Reports a failure that concerns no unit (kNoMemory) and ends the process as above.
[[noreturn]] void report_failure(int32_t number);

// The normal end of a run: closes every connected unit, prints nothing, exits with status 0.
[[noreturn]] void stop_run();

// ---- The pieces every ending shares.

// Masks all five floating-point exceptions and sets rounding to nearest, in the SSE unit and
// the x87 unit alike; subnormal results and operands are kept (no flush to zero).
void reset_floating_point_environment();

// Appends diagnostic `number` with the arguments of its template to `out`: the line
// "forrtl: <system text>" CR LF when `os_error` is not 0, the prefix of the message's severity,
// the text, CR LF, and for severities error and severe the listing of the active calls from
// `listing_start` (call_listing.h). A number the catalog does not hold is shown as severe with
// no text.
void compose_diagnostic(MessageBuffer& out, int32_t number, std::initializer_list<FormatArg> args,
                        int os_error, const void* listing_start);

// Writes `text` to standard error in one write, going on after partial writes and
// interruptions. A standard error that cannot be written changes nothing.
void write_to_standard_error(std::string_view text);

// Closes every connected unit at the end of the run. A close that fails is reported in turn as
// kCloseError, and the process ends with that status.
// REQUIRES: the caller holds output_mutex() for good.
void close_units_for_ending();

}  // namespace as136
