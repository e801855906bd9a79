// Run-time diagnostics and the ends of a run.
//
// A failure that a statement has no branch for is reported on standard error as
//   "forrtl: severe (N): <catalog text>" CR LF, then a listing of the active calls,
// all in one write; then every connected unit is closed and the process exits with N.
#pragma once

#include <cstdint>

namespace as136 {

struct Unit;

// Start-up of a run: masks every floating-point exception with rounding to nearest, installs
// the handlers of console events and processor exceptions.
void start_up();

// Reports failure `number` on `unit` (the system's text for the unit's error code first, when
// it holds one), closes every unit and ends the process with status `number`.
[[noreturn]] void report_io_failure(int32_t number, Unit& unit);

// Reports a failure that concerns no unit (kNoMemory) and ends the process as above.
[[noreturn]] void report_failure(int32_t number);

// The normal end of a run: closes every connected unit, prints nothing, exits with status 0.
[[noreturn]] void stop_run();

}  // namespace as136
