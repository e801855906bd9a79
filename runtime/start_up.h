// Start-up of a run, and the floating-point environment the whole run keeps.
#pragma once

namespace as136::runtime {

// Start-up of a run, on the main thread before any other thread exists: masks every
// floating-point exception with rounding to nearest, ignores SIGPIPE (a write to a closed pipe
// then fails with EPIPE and is reported as 38), creates standard input's unit, installs the
// handlers of processor exceptions and starts the thread that handles console events.
void start_up();

// Masks all five floating-point exceptions and sets rounding to nearest, in the SSE unit and
// the x87 unit alike; subnormal results and operands are kept (no flush to zero).
void reset_floating_point_environment();

}  // namespace as136::runtime
