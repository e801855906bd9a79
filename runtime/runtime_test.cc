#include "runtime/end_of_run.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "runtime/call_listing.h"
#include "runtime/processor_exceptions.h"
#include "runtime/start_up.h"
#include "tests/support/listing_text.h"
#include "textio/messages.h"
#include "textio/unit.h"

namespace as136::runtime {
namespace {

using namespace textio;
using testing::kListingHeaderLine;
using testing::lines_of;

std::string first_line(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// ---- The catalog: what each raisable message says, prefix and text together.

struct CatalogCase {
  int32_t number;
  std::string expected;  // the diagnostic line for unit 1, file /data/points.txt
  std::initializer_list<FormatArg> args = {1, "/data/points.txt"};
};

TEST(Catalog, DiagnosticLineOfEveryRaisableMessage) {
  const CatalogCase cases[] = {
      {9, "forrtl: severe (9): permission to access file denied, unit 1, file /data/points.txt"},
      {24, "forrtl: severe (24): end-of-file during read, unit 1, file /data/points.txt"},
      {28, "forrtl: severe (28): CLOSE error, unit 1, file /data/points.txt"},
      {29, "forrtl: severe (29): file not found, unit 1, file /data/points.txt"},
      {30, "forrtl: severe (30): open failure, unit 1, file /data/points.txt"},
      {38, "forrtl: severe (38): error during write, unit 1, file /data/points.txt"},
      {39, "forrtl: severe (39): error during read, unit 1, file /data/points.txt"},
      {41, "forrtl: severe (41): insufficient virtual memory"},
      {42, "forrtl: severe (42): no such device, unit 1, file /data/points.txt"},
      {43, "forrtl: severe (43): file name specification error, unit 1, file /data/points.txt"},
      {47, "forrtl: severe (47): write to READONLY file, unit 1, file /data/points.txt"},
      {59, "forrtl: severe (59): list-directed I/O syntax error, unit 1, file /data/points.txt"},
      {64, "forrtl: severe (64): input conversion error, unit 1, file /data/points.txt"},
      {98,
       "forrtl: severe (98): cannot allocate memory for the file buffer - out of memory, "
       "unit 1, file /data/points.txt"},
      {157, "forrtl: severe (157): Program Exception - access violation"},
      {164, "forrtl: severe (164): Program Exception - integer divide by zero"},
      {165, "forrtl: severe (165): Program Exception - integer overflow"},
      {166, "forrtl: severe (166): Program Exception - privileged instruction"},
      {167, "forrtl: severe (167): Program Exception - in page error"},
      {168, "forrtl: severe (168): Program Exception - illegal instruction"},
      {170, "forrtl: severe (170): Program Exception - stack overflow"},
      {172,
       "forrtl: severe (172): Program Exception - exception code = 0x803 (2051)",
       {int64_t{0x803}, int64_t{0x803}}},
  };
  for (const CatalogCase& c : cases) {
    SCOPED_TRACE(c.number);
    MessageBuffer out;
    compose_diagnostic(out, c.number, c.args, 0, nullptr);
    const std::string text(out.view());
    EXPECT_EQ(first_line(text), c.expected + "\r\n");
    // Severe messages carry the listing.
    EXPECT_EQ(text.substr(first_line(text).size(), kListingHeaderLine.size()), kListingHeaderLine);
  }
}

TEST(Catalog, ConsoleEventIsAnErrorWithTheEventsWord) {
  MessageBuffer out;
  compose_diagnostic(out, kConsoleEvent, {"window-CLOSE"}, 0, nullptr);
  const std::string text(out.view());
  EXPECT_EQ(first_line(text),
            "forrtl: error (200): program aborting due to window-CLOSE event\r\n");
  EXPECT_EQ(text.substr(first_line(text).size(), kListingHeaderLine.size()), kListingHeaderLine);
}

TEST(Catalog, PrefixRowsAndNumbersItDoesNotHold) {
  const char* const prefixes[] = {"forrtl: ", "forrtl: info (%i): ", "forrtl: warning (%i): ",
                                  "forrtl: error (%i): ", "forrtl: severe (%i): "};
  for (int32_t severity = 0; severity <= 4; ++severity) {
    const CatalogRow* row = find_message(kSeverityPrefixRow + severity);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text, prefixes[severity]);
  }
  ASSERT_NE(find_message(kRuntimeNameRow), nullptr);
  EXPECT_EQ(find_message(kRuntimeNameRow)->text, "forrtl");
  for (const int32_t absent : {0, 1, 25, 199, 201, 449, 456}) {
    EXPECT_EQ(find_message(absent), nullptr) << absent;
  }
  // A number without a row still makes a severe diagnostic, with no text.
  MessageBuffer out;
  compose_diagnostic(out, 1, {5, "CONIN$"}, 0, nullptr);
  EXPECT_EQ(first_line(std::string(out.view())), "forrtl: severe (1): \r\n");
}

TEST(Catalog, OperatingSystemLineComesFirst) {
  MessageBuffer out;
  compose_diagnostic(out, kWriteError, {2, "CONOUT$"}, EPIPE, nullptr);
  const std::vector<std::string> lines = lines_of(std::string(out.view()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string("forrtl: ") + std::strerror(EPIPE) + "\r\n");
  EXPECT_EQ(lines[1], "forrtl: severe (38): error during write, unit 2, file CONOUT$\r\n");
  EXPECT_EQ(lines[2], kListingHeaderLine);
}

// ---- The listing.

// A call line: "%-17.17s  %8.8X  %-17.17s  %10.10s  %s\n" with "Unknown" for line and source.
bool follows_call_layout(std::string_view line) {
  constexpr std::string_view kTail = "     Unknown  Unknown\n";
  if (line.size() < 17 + 2 + 8 + 2 + 17 + kTail.size() || !line.ends_with(kTail)) return false;
  const size_t routine = line.size() - kTail.size() - 17;
  if (line.substr(17, 2) != "  " || line.substr(routine - 2, 2) != "  ") return false;
  const std::string_view address = line.substr(19, routine - 2 - 19);
  return address.size() >= 8 &&
         address.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

TEST(CallListing, RoutineNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"_ZN5as13617report_io_failureEiRNS_4UnitE", "report_io_failure"},
      {"_Z16dereference_nullv", "dereference_null"},
      {"_ZNK5as1364Unit4nameEv", "name"},
      {"_ZNSt6vectorIiSaIiEE9push_backEOi", "push_back"},
      {"_ZN12_GLOBAL__N_13fooEv", "foo"},
      {"_ZL6helperv", "helper"},
      {"main", "main"},
      {"__libc_start_main", "__libc_start_main"},
      // Not understood: shown as it stands.
      {"_Z", "_Z"},
      {"_Z99abc", "_Z99abc"},
      {"_ZN", "_ZN"},
  };
  for (const auto& [symbol, expected] : cases) EXPECT_EQ(routine_name(symbol), expected) << symbol;
}

TEST(CallListing, EveryLineFollowsTheLayout) {
  MessageBuffer out;
  append_call_listing(out, nullptr);
  const std::vector<std::string> lines = lines_of(std::string(out.view()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kListingHeaderLine);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(follows_call_layout(lines[i])) << lines[i];
  // The innermost call is this test's own, in this program.
  EXPECT_EQ(lines[1].substr(0, 17), "runtime_test     ");
}

TEST(CallListing, StartThatTheWalkDoesNotMeetIsListedFirst) {
  MessageBuffer out;
  const void* nowhere = reinterpret_cast<const void*>(uintptr_t{0x10});
  append_call_listing(out, nowhere);
  const std::vector<std::string> lines = lines_of(std::string(out.view()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Unknown" + std::string(10, ' ') + "  00000010  Unknown" +
                          std::string(10, ' ') + "     Unknown  Unknown\n");
}

// ---- Processor exceptions.

struct ExceptionCase {
  int signal;
  int code;
  uintptr_t address;
  int32_t number;
  int64_t exception_code;
};

TEST(ProcessorException, Classification) {
  const StackBounds stack = {0x7ff000000000, 0x7ff000800000};
  const ExceptionCase cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 157, 0},
      {SIGSEGV, SEGV_MAPERR, stack.low - 8, 170, 0},
      {SIGSEGV, SEGV_ACCERR, stack.low - 1, 170, 0},
      {SIGSEGV, SEGV_MAPERR, stack.low - kStackGuardWindow, 170, 0},
      {SIGSEGV, SEGV_MAPERR, stack.low - kStackGuardWindow - 1, 157, 0},
      {SIGSEGV, SEGV_ACCERR, stack.low, 157, 0},  // inside the stack
      {SIGSEGV, SI_USER, stack.low - 8, 157, 0},  // sent by a program: no address
      {SIGBUS, BUS_ADRERR, 0x1000, 167, 0},
      {SIGBUS, BUS_ADRALN, 0x1001, 167, 0},
      {SIGILL, ILL_ILLOPN, 0, 168, 0},
      {SIGILL, ILL_ILLOPC, 0, 168, 0},
      {SIGILL, ILL_PRVOPC, 0, 166, 0},
      {SIGILL, ILL_PRVREG, 0, 166, 0},
      {SIGFPE, FPE_INTDIV, 0, 164, 0},
      {SIGFPE, FPE_INTOVF, 0, 165, 0},
      // Other codes: the signal in the high byte, the code in the low one.
      {SIGFPE, FPE_FLTDIV, 0, 172, 0x0803},
      {SIGFPE, FPE_FLTINV, 0, 172, 0x0807},
      {SIGFPE, SI_USER, 0, 172, 0x0800},
      {SIGFPE, SI_QUEUE, 0, 172, 0x08ff},
  };
  for (const ExceptionCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal << " code " << c.code << " address "
                                    << std::hex << c.address);
    const ExceptionReport report = classify_processor_exception(c.signal, c.code, c.address, stack);
    EXPECT_EQ(report.number, c.number);
    EXPECT_EQ(report.code, c.exception_code);
  }
  // Bounds that could not be learnt never make an overflow.
  EXPECT_EQ(classify_processor_exception(SIGSEGV, SEGV_MAPERR, 8, StackBounds{}).number, 157);
}

// ---- Floating point.

#if defined(__x86_64__)
TEST(FloatingPoint, ResetMasksEveryExceptionAndRoundsToNearest) {
  constexpr unsigned kFlushToZero = 1u << 15;
  constexpr unsigned kDenormalsAreZero = 1u << 6;
  feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
  fesetround(FE_UPWARD);
  _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);

  reset_floating_point_environment();

  EXPECT_EQ(fegetexcept(), 0);
  EXPECT_EQ(fegetround(), FE_TONEAREST);
  const unsigned csr = _mm_getcsr();
  EXPECT_EQ(csr & (FE_ALL_EXCEPT << 7), unsigned{FE_ALL_EXCEPT} << 7) << std::hex << csr;
  EXPECT_EQ((csr >> 13) & 3u, 0u) << std::hex << csr;  // rounding to nearest
  EXPECT_EQ(csr & (kFlushToZero | kDenormalsAreZero), 0u) << std::hex << csr;
  uint16_t control = 0;
  asm volatile("fnstcw %0" : "=m"(control));
  EXPECT_EQ(control & FE_ALL_EXCEPT, FE_ALL_EXCEPT) << std::hex << control;
  EXPECT_EQ((control >> 10) & 3u, 0u) << std::hex << control;

  // Nothing traps, and results take their IEEE values.
  volatile double zero = 0.0;
  volatile double tiny = 0x1p-1022;
  EXPECT_EQ(std::bit_cast<uint64_t>(1.0 / zero), std::bit_cast<uint64_t>(HUGE_VAL));
  EXPECT_EQ(std::bit_cast<uint64_t>(tiny / 4), std::bit_cast<uint64_t>(0x1p-1024));
  feclearexcept(FE_ALL_EXCEPT);
}
#endif

// ---- Whole endings, in a child process with its standard error caught.

struct Ending {
  int status;          // wait status
  std::string output;  // everything written to standard error
};

template <typename Body>
Ending run_in_child(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    _exit(99);  // the body should not have returned
  }
  close(fds[1]);
  Ending ending = {-1, {}};
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      ending.output.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  waitpid(pid, &ending.status, 0);
  return ending;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

Unit& standard_input_unit() {
  Unit& u = unit(kStandardInputUnit);
  connect_standard_input(u);
  return u;
}

TEST(Ending, EndOfFileOnStandardInput) {
  const Ending ending = run_in_child([] { report_io_failure(kEndOfFile, standard_input_unit()); });
  EXPECT_TRUE(exited_with(ending.status, 24)) << ending.status;
  const std::vector<std::string> lines = lines_of(ending.output);
  ASSERT_GE(lines.size(), 3u) << ending.output;
  EXPECT_EQ(lines[0], "forrtl: severe (24): end-of-file during read, unit 5, file CONIN$\r\n");
  EXPECT_EQ(lines[1], kListingHeaderLine);
}

TEST(Ending, SystemTextOfTheUnitsErrorComesFirst) {
  const Ending ending = run_in_child([] {
    Unit& u = standard_input_unit();
    u.os_error = EPIPE;
    report_io_failure(kEndOfFile, u);
  });
  EXPECT_TRUE(exited_with(ending.status, 24)) << ending.status;
  const std::vector<std::string> lines = lines_of(ending.output);
  ASSERT_GE(lines.size(), 3u) << ending.output;
  EXPECT_EQ(lines[0], std::string("forrtl: ") + std::strerror(EPIPE) + "\r\n");
  EXPECT_EQ(lines[1], "forrtl: severe (24): end-of-file during read, unit 5, file CONIN$\r\n");
  EXPECT_EQ(lines[2], kListingHeaderLine);
}

TEST(Ending, FailureWithoutUnit) {
  const Ending ending = run_in_child([] { report_failure(kNoMemory); });
  EXPECT_TRUE(exited_with(ending.status, 41)) << ending.status;
  EXPECT_EQ(first_line(ending.output), "forrtl: severe (41): insufficient virtual memory\r\n");
}

TEST(Ending, StopRunPrintsNothingAndExitsWithZero) {
  const Ending ending = run_in_child([] {
    standard_input_unit();
    stop_run();
  });
  EXPECT_TRUE(exited_with(ending.status, 0)) << ending.status;
  EXPECT_EQ(ending.output, "");
}

TEST(Ending, StandardErrorThatCannotBeWrittenChangesNothing) {
  const Ending ending = run_in_child([] {
    close(STDERR_FILENO);
    report_io_failure(kReadError, standard_input_unit());
  });
  EXPECT_TRUE(exited_with(ending.status, 39)) << ending.status;
  EXPECT_EQ(ending.output, "");
}

// Deep enough that the listing outgrows the buffer. GCC 12 takes the recursion for an endless
// one, not seeing that report_failure does not return.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int fail_deep_down(int depth) {
  volatile int frame = depth;
  if (depth > 0) {
    const int below = fail_deep_down(depth - 1);
    return below + frame;  // read after the call, so the recursion stays a recursion
  }
  report_failure(kNoMemory);
}
#pragma GCC diagnostic pop

TEST(Ending, LongListingIsCutAtTheBufferSize) {
  const Ending ending = run_in_child([] { fail_deep_down(400); });
  EXPECT_TRUE(exited_with(ending.status, 41)) << ending.status;
  EXPECT_EQ(ending.output.size(), MessageBuffer::kCapacity);
  EXPECT_EQ(first_line(ending.output), "forrtl: severe (41): insufficient virtual memory\r\n");
}

TEST(Ending, OurFaultHandlersAreTheOnesInForce) {
  // Under the sanitizers this replaces their handlers, which they installed at start.
  const Ending ending = run_in_child([] { _exit(install_processor_exception_handlers() ? 0 : 1); });
  EXPECT_TRUE(exited_with(ending.status, 0)) << ending.status;
}

}  // namespace
}  // namespace as136::runtime
