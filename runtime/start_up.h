// Start-up of a run, and the floating-point environment the whole run keeps.
#pragma once

namespace as136::runtime {

// Start-up of a run, on the main thread before any other thread exists: opens each closed
// standard stream on /dev/null, masks every floating-point exception with rounding to nearest,
// ignores SIGPIPE and SIGXFSZ (a write to a closed pipe or past the file-size limit then fails
// with EPIPE or EFBIG and is reported as 38), creates standard input's unit, installs the output
// gate (output_gate.h) and the handlers of processor exceptions, notes the calling thread as the
// run's and starts the thread that handles console events and termination requests.
void start_up();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (standard input for reading,
// the others for writing), so that no file the run opens later takes a standard stream's
// descriptor: a diagnostic must never land in the data file, nor a report on CON in the report.
void occupy_closed_standard_streams();

// Masks all five floating-point exceptions and sets rounding to nearest, in the SSE unit and
// the x87 unit alike; subnormal results and operands are kept (no flush to zero).
void reset_floating_point_environment();

}  // namespace as136::runtime
