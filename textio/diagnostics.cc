#include "textio/diagnostics.h"

#include <fenv.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "textio/call_listing.h"
#include "textio/console_events.h"
#include "textio/processor_exceptions.h"
#include "textio/unit.h"

namespace as136 {

namespace {

// The system's text for error code `code` (GNU strerror_r, which may ignore the buffer).
std::string_view system_text(int code, char* buffer, size_t size) {
  return strerror_r(code, buffer, size);
}

// A failure on `unit`: its error code goes into the diagnostic and is cleared.
void compose_unit_failure(MessageBuffer& out, int32_t number, Unit& u, const void* listing_start) {
  compose_diagnostic(out, number, {u.number, std::string_view(u.name)}, u.os_error, listing_start);
  u.os_error = 0;
}

}  // namespace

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

void compose_diagnostic(MessageBuffer& out, int32_t number, std::initializer_list<FormatArg> args,
                        int os_error, const void* listing_start) {
  if (os_error != 0) {
    char text[256];
    out.append(find_message(kRuntimeNameRow)->text);
    out.append(": ");
    out.append(system_text(os_error, text, sizeof text));
    out.append("\r\n");
  }
  const CatalogRow* row = find_message(number);
  const Severity severity = row != nullptr ? row->severity : Severity::kSevere;
  out.format(find_message(kSeverityPrefixRow + static_cast<int32_t>(severity))->text, {number});
  if (row != nullptr) out.format(row->text, args);
  out.append("\r\n");
  if (severity >= Severity::kError) append_call_listing(out, listing_start);
}

void write_to_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void close_units_for_ending() {
  Unit* failed = nullptr;
  if (close_all_units(failed) != 0 && failed != nullptr) {
    MessageBuffer out;
    compose_unit_failure(out, kCloseError, *failed, __builtin_return_address(0));
    write_to_standard_error(out.view());
    _exit(kCloseError);
  }
}

void start_up() {
  reset_floating_point_environment();
  signal(SIGPIPE, SIG_IGN);
  prepare_call_listing();
  unit(kStandardInputUnit);  // exists from start-up, connected at its first read
  install_processor_exception_handlers();
  start_console_event_thread();
}

// The listings start at the caller: the statement that failed.
__attribute__((noinline)) void report_io_failure(int32_t number, Unit& u) {
  const void* caller = __builtin_return_address(0);
  take_output_for_ending();  // never released: this is the end of the run
  MessageBuffer out;
  compose_unit_failure(out, number, u, caller);
  write_to_standard_error(out.view());
  close_units_for_ending();
  _exit(number);
}

__attribute__((noinline)) void report_failure(int32_t number) {
  const void* caller = __builtin_return_address(0);
  take_output_for_ending();
  MessageBuffer out;
  compose_diagnostic(out, number, {}, 0, caller);
  write_to_standard_error(out.view());
  close_units_for_ending();
  _exit(number);
}

void stop_run() {
  take_output_for_ending();
  close_units_for_ending();
  _exit(0);
}

}  // namespace as136
