// as136: k-means clustering by the Hartigan-Wong method, from standard input to a report file.
// The program has no options and ignores its arguments.
#include "driver/run_driver.h"
#include "runtime/console_events.h"
#include "runtime/start_up.h"

namespace {

// The signals that end a run are blocked before anything else of the program runs: the system
// calls the functions of .preinit_array once it has loaded and linked the program and its
// libraries, before any constructor of theirs or the program's own (the C++ library's, the
// compiler runtime's probe of the processor), which take milliseconds. A signal that comes
// meanwhile waits, pending, for the thread that start_up starts to take it; only one that comes
// while the system is still loading the program meets its default action.
void take_over_ending_signals(int, char**, char**) { as136::runtime::block_ending_signals(); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const kTakeOverEndingSignals)(
    int, char**, char**) = take_over_ending_signals;

}  // namespace

int main() {
  as136::runtime::start_up();
  as136::run_driver();
}
