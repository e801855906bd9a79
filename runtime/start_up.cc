#include "runtime/start_up.h"

#include <fcntl.h>
#include <fenv.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/call_listing.h"
#include "runtime/console_events.h"
#include "runtime/end_of_run.h"
#include "runtime/output_gate.h"
#include "runtime/processor_exceptions.h"
#include "port/platform.h"
#include "port/system_calls.h"
#include "textio/unit.h"

namespace as136::runtime {

void reset_floating_point_environment() {
  fesetenv(FE_DFL_ENV);
  fedisableexcept(FE_ALL_EXCEPT);
  fesetround(FE_TONEAREST);
  port::keep_subnormals();
}

void occupy_closed_standard_streams() {
  const port::SystemCalls& os = port::system_calls();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (os.fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is `fd`: the ones below it are open by now.
    const int opened = os.open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    if (opened >= 0 && opened != fd) os.close(opened);
  }
}

void start_up() {
  occupy_closed_standard_streams();
  reset_floating_point_environment();
  signal(SIGPIPE, SIG_IGN);
  // Over a file-size limit a write then fails with EFBIG and is reported as 38, instead of the
  // process being killed in the middle of a record.
  signal(SIGXFSZ, SIG_IGN);
  prepare_call_listing();
  textio::unit(textio::kStandardInputUnit);  // exists from start-up, connected at its first read
  install_output_gate();
  install_processor_exception_handlers();
  note_run_thread();
  start_console_event_thread();
}

}  // namespace as136::runtime
