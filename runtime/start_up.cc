#include "runtime/start_up.h"

#include <fenv.h>
#include <signal.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "runtime/call_listing.h"
#include "runtime/console_events.h"
#include "runtime/processor_exceptions.h"
#include "textio/unit.h"

namespace as136::runtime {

void reset_floating_point_environment() {
  fesetenv(FE_DFL_ENV);
  fedisableexcept(FE_ALL_EXCEPT);
  fesetround(FE_TONEAREST);
#if defined(__x86_64__) || defined(__i386__)
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6) would replace subnormals by zeros.
  constexpr unsigned kFlushToZero = 1u << 15;
  constexpr unsigned kDenormalsAreZero = 1u << 6;
  _mm_setcsr(_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero));
#endif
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
