// A library for the start-up tests, loaded into the program with LD_PRELOAD: while the system
// initialises the program's libraries, before any constructor of the program's own and before
// main, it sends the process the signal numbered in AS136_SIGNAL_AT_LOAD, as a signal from
// outside that comes in the program's first milliseconds would.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void send_signal_at_load() {
  const char* number = std::getenv("AS136_SIGNAL_AT_LOAD");
  if (number != nullptr) ::kill(::getpid(), std::atoi(number));
}

}  // namespace
