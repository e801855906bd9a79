// The run: parameters from standard input, points from the data file, the initial partition,
// the clustering, and the report file with every record in its order.
#pragma once

namespace as136 {

// Runs the whole program and ends the process (status 0, or the message number of a failure).
// Storage is sized from the input; memory that cannot be had ends the run with message 41.
[[noreturn]] void run_driver();

}  // namespace as136
