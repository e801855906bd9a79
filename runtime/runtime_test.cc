#include "runtime/end_of_run.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "port/system_calls.h"
#include "runtime/call_listing.h"
#include "runtime/output_gate.h"
#include "runtime/processor_exceptions.h"
#include "runtime/start_up.h"
#include "tests/support/support.h"
#include "textio/messages.h"
#include "textio/unit.h"

namespace as136::runtime {
namespace {

using namespace textio;
using testing::exited_with;
using testing::first_line;
using testing::lines_of;
using testing::run_in_child;

const std::string& kListingHeaderLine = testing::listing_header_line();

// ---- Composing a diagnostic.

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

// A call line of the listing's layout, with "Unknown" for line and source.
bool follows_call_layout(std::string_view line) {
  const auto fields = testing::listing_call_fields(line);
  return fields.has_value() && (*fields)[3] == "   Unknown" && (*fields)[4] == "Unknown";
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
  EXPECT_EQ(testing::listing_call_fields(lines[1]).value().at(0),
            testing::padded("runtime_test", 17));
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

Unit& standard_input_unit() {
  Unit& u = unit(kStandardInputUnit);
  connect_standard_input(u);
  return u;
}

struct EndingCase {
  const char* what;
  std::function<void()> end_the_run;  // in a child, with standard error caught
  int status;                         // exit status
  std::vector<std::string> lines;     // the first lines of standard error, all of it when empty
};

TEST(Ending, DiagnosticLinesAndStatus) {
  const std::string end_of_file =
      "forrtl: severe (24): end-of-file during read, unit 5, file CONIN$\r\n";
  const EndingCase cases[] = {
      {"end of file on standard input",
       [] { report_io_failure(kEndOfFile, standard_input_unit()); }, 24,
       {end_of_file, kListingHeaderLine}},
      {"the system's text of the unit's error comes first",
       [] {
         Unit& u = standard_input_unit();
         u.os_error = EPIPE;
         report_io_failure(kEndOfFile, u);
       },
       24,
       {std::string("forrtl: ") + std::strerror(EPIPE) + "\r\n", end_of_file, kListingHeaderLine}},
      {"failure without a unit", [] { report_failure(kNoMemory); }, 41,
       {"forrtl: severe (41): insufficient virtual memory\r\n", kListingHeaderLine}},
      {"stop_run prints nothing",
       [] {
         standard_input_unit();
         stop_run();
       },
       0, {}},
      {"a standard error that cannot be written changes nothing",
       [] {
         close(STDERR_FILENO);
         report_io_failure(kReadError, standard_input_unit());
       },
       39, {}},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::ChildOutcome ending = run_in_child([&](int) {
      c.end_the_run();
      _exit(99);  // the ending did not end the process
    });
    EXPECT_TRUE(exited_with(ending.wait_status, c.status)) << ending.wait_status;
    if (c.lines.empty()) {
      EXPECT_EQ(ending.output, "");
      continue;
    }
    const std::vector<std::string> lines = lines_of(ending.output);
    ASSERT_GE(lines.size(), c.lines.size() + 1) << ending.output;  // the calls follow
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]) << "line " << i;
  }
}

// Where the port's close reports each descriptor it is asked to close (a child's channel).
int g_close_channel = -1;
int close_reported(int fd) {
  dprintf(g_close_channel, "close %d\n", fd);
  return ::close(fd);
}

// A console event ends the run from the thread that waits for the events, while the run's
// thread may be using the units: the diagnostic and the event's status, and not one unit closed
// from there (the process's end closes the files). The run's thread, here waiting for ever,
// holds the report open with a record in it.
TEST(Ending, ConsoleEventLeavesTheUnitsToTheProcessEnd) {
  testing::TempDir dir;
  const std::string path = dir / "r.txt";
  const testing::ChildOutcome child = run_in_child([&](int channel) {
    ::signal(SIGQUIT, SIG_DFL);  // not ignored at start, whatever this test was started with
    start_up();
    if (open_unit(2, path, 1024, UnitUse::kWrite) != 0) _exit(100);
    if (emit_record(unit(2), "  1\r\n", 5) != 0) _exit(101);
    dprintf(channel, "report on %d\n", unit(2).fd);
    g_close_channel = channel;
    port::system_calls().close = close_reported;
    ::kill(::getpid(), SIGQUIT);
    for (;;) pause();
  });
  EXPECT_TRUE(exited_with(child.wait_status, 1)) << child.wait_status;
  const std::vector<std::string> lines = lines_of(child.output);
  ASSERT_GE(lines.size(), 3u) << child.output;
  EXPECT_EQ(lines[0].rfind("report on ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "forrtl: error (200): program aborting due to control-BREAK event\r\n");
  EXPECT_EQ(lines[2], kListingHeaderLine);
  EXPECT_EQ(child.output.find("close "), std::string::npos) << child.output;
  EXPECT_EQ(testing::read_file(path), "  1\r\n");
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
  const testing::ChildOutcome ending = run_in_child([](int) { fail_deep_down(400); });
  EXPECT_TRUE(exited_with(ending.wait_status, 41)) << ending.wait_status;
  EXPECT_EQ(ending.output.size(), MessageBuffer::kCapacity);
  EXPECT_EQ(first_line(ending.output), "forrtl: severe (41): insufficient virtual memory\r\n");
}

// The handlers in force once installed, as the system reports them: for each of the four
// signals one handler, not the one there before (under the sanitizers theirs, installed at start),
// taking the signal's details and running on the alternate stack that this thread then has, so
// that a stack overflow can still be reported.
TEST(Ending, OurFaultHandlersAreTheOnesInForce) {
  const testing::ChildOutcome ending = run_in_child([](int channel) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    struct sigaction before[std::size(signals)] = {};
    for (size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], nullptr, &before[i]);
    if (!install_processor_exception_handlers()) dprintf(channel, "installation failed\n");
    void (*ours)(int, siginfo_t*, void*) = nullptr;
    for (size_t i = 0; i < std::size(signals); ++i) {
      struct sigaction now = {};
      if (sigaction(signals[i], nullptr, &now) != 0) dprintf(channel, "%d: unknown\n", signals[i]);
      if ((now.sa_flags & SA_SIGINFO) == 0) dprintf(channel, "%d: no SA_SIGINFO\n", signals[i]);
      if ((now.sa_flags & SA_ONSTACK) == 0) dprintf(channel, "%d: no SA_ONSTACK\n", signals[i]);
      if (now.sa_sigaction == before[i].sa_sigaction) {
        dprintf(channel, "%d: the handler before\n", signals[i]);
      }
      if (ours == nullptr) ours = now.sa_sigaction;
      if (now.sa_sigaction != ours) dprintf(channel, "%d: another handler\n", signals[i]);
    }
    stack_t alternate = {};
    if (sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_DISABLE) != 0) {
      dprintf(channel, "no alternate stack\n");
    }
  });
  EXPECT_TRUE(exited_with(ending.wait_status, 0)) << ending.wait_status;
  EXPECT_EQ(ending.output, "");
}

// ---- The output gate.

// What the gate shows while a record is written, as the write itself sees it.
struct GateSeen {
  bool may_block = false;
  bool held = false;
};
GateSeen g_seen;

ssize_t write_seeing_the_gate(int fd, const void* bytes, size_t count) {
  g_seen = {record_may_block(), output_held_by_this_thread()};
  return ::write(fd, bytes, count);
}

// Every record is written inside the gate; the end of the run waits for a record being written
// to a regular file, never for one being written to a pipe, whose reader may not read.
TEST(OutputGate, RecordOnAPipeMayBlock) {
  install_output_gate();
  testing::TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  struct Case {
    std::string name;
    bool may_block;
  };
  const Case cases[] = {{dir / "r.txt", false}, {"/proc/self/fd/" + std::to_string(p[1]), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open_unit(2, c.name, 1024, UnitUse::kWrite), 0);
    g_seen = {};
    port::system_calls().write = write_seeing_the_gate;
    const Message written = emit_record(unit(2), "  1\r\n", 5);
    port::system_calls() = port::real_system_calls();
    EXPECT_EQ(written, 0);
    EXPECT_EQ(g_seen.may_block, c.may_block);
    EXPECT_TRUE(g_seen.held);
    EXPECT_FALSE(record_may_block()) << "after the record";
    EXPECT_FALSE(output_held_by_this_thread()) << "after the record";
    EXPECT_EQ(close_unit(2), 0);
  }
  ::close(p[0]);
  ::close(p[1]);
}

// start_up() puts the gate in place: a record of the run's units is written inside it.
TEST(OutputGate, StartUpInstallsIt) {
  testing::TempDir dir;
  const std::string path = dir / "r.txt";
  const testing::ChildOutcome child = run_in_child([&](int) {
    start_up();
    if (open_unit(2, path, 1024, UnitUse::kWrite) != 0) _exit(2);
    port::system_calls().write = write_seeing_the_gate;
    if (emit_record(unit(2), "  1\r\n", 5) != 0) _exit(3);
    _exit(g_seen.held ? 0 : 1);
  });
  EXPECT_TRUE(exited_with(child.wait_status, 0)) << child.wait_status;
}

}  // namespace
}  // namespace as136::runtime
