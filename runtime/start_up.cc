#include "runtime/start_up.h"

#include <fenv.h>
#include <signal.h>


#include "runtime/call_listing.h"
#include "runtime/console_events.h"
#include "runtime/processor_exceptions.h"
#include "textio/platform.h"
#include "textio/unit.h"

namespace as136::runtime {

void reset_floating_point_environment() {
  fesetenv(FE_DFL_ENV);
  fedisableexcept(FE_ALL_EXCEPT);
  fesetround(FE_TONEAREST);
  platform::keep_subnormals();
}

void start_up() {
  reset_floating_point_environment();
  signal(SIGPIPE, SIG_IGN);
  prepare_call_listing();
  textio::unit(textio::kStandardInputUnit);  // exists from start-up, connected at its first read
  install_processor_exception_handlers();
  start_console_event_thread();
}

}  // namespace as136::runtime
