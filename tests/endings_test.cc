// The ends of a run seen from outside: fault_probe (a test-only program that starts up as the
// run does) fails in each way the handlers report, or is sent console events while it writes;
// the program itself is sent console events while it waits for its parameters.
#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;
const std::string& kListingHeaderLine = listing_header_line();

// The record the probe writes as number `number` of its "records" case: 8 MiB ending in CR LF.
std::string probe_record(unsigned number) {
  std::string record(8 << 20, 'x');
  char head[32];
  const int length = std::snprintf(head, sizeof head, "record %08u ", number);
  record.replace(0, static_cast<size_t>(length), head);
  record[record.size() - 2] = '\r';
  record[record.size() - 1] = '\n';
  return record;
}


struct Outcome {
  int status = -1;  // wait status
  std::string error_output;
};

// One run of fault_probe, with standard error caught in a pipe.
class Probe {
 public:
  // `input` and `output` become the probe's standard input and output; -1 means /dev/null.
  explicit Probe(std::vector<std::string> args, int input = -1, int output = -1) {
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) return;
    process_ = std::make_unique<Process>(Launch{.program = AS136_FAULT_PROBE,
                                                .args = std::move(args),
                                                .input = input,
                                                .output = output,
                                                .error = error_pipe[1]});
    close(error_pipe[1]);
    error_fd_ = error_pipe[0];
  }

  ~Probe() {
    if (error_fd_ >= 0) close(error_fd_);
  }

  pid_t pid() const { return process_->pid(); }

  // Reads standard error to its end and waits for the probe; a probe that outlives the deadline
  // is killed, and the test fails.
  Outcome finish() {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    char chunk[4096];
    while (error_fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd waiting = {error_fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) == 0) {
        ADD_FAILURE() << "the probe did not end";
        kill(pid(), SIGKILL);
        break;
      }
      const ssize_t n = read(error_fd_, chunk, sizeof chunk);
      if (n > 0) {
        outcome.error_output.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    outcome.status = process_->wait();
    return outcome;
  }

 private:
  std::unique_ptr<Process> process_;
  int error_fd_ = -1;
};

// ---- Processor exceptions: the first line, the listing's start and the exit status.

struct FaultCase {
  const char* probe_case;
  int status;
  const char* first_line;
  const char* routine;  // the routine of the faulting instruction, as the listing cuts it
};

TEST(ProcessorExceptions, FirstLineListingAndStatus) {
  const FaultCase cases[] = {
      {"null", 157, "forrtl: severe (157): Program Exception - access violation\r\n",
       "dereference_null"},
      {"stack", 170, "forrtl: severe (170): Program Exception - stack overflow\r\n", "recurse"},
      {"bus", 167, "forrtl: severe (167): Program Exception - in page error\r\n",
       "read_past_end_of_"},
      {"ud2", 168, "forrtl: severe (168): Program Exception - illegal instruction\r\n",
       "execute_undefined"},
      {"divide", 164, "forrtl: severe (164): Program Exception - integer divide by zero\r\n",
       "divide_by_zero"},
      // Sent by the probe to itself: the listing starts in the sending call.
      {"privileged", 166, "forrtl: severe (166): Program Exception - privileged instruction\r\n",
       nullptr},
      {"overflow", 165, "forrtl: severe (165): Program Exception - integer overflow\r\n", nullptr},
      // SIGFPE (8) with FPE_FLTDIV (3): code 0x803.
      {"other", 172, "forrtl: severe (172): Program Exception - exception code = 0x803 (2051)\r\n",
       nullptr},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.probe_case);
    Probe probe({c.probe_case});
    const Outcome outcome = probe.finish();
    EXPECT_TRUE(exited_with(outcome.status, c.status)) << "wait status " << outcome.status;
    const std::vector<std::string> lines = lines_of(outcome.error_output);
    ASSERT_GE(lines.size(), 3u) << outcome.error_output;
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_EQ(lines[1], kListingHeaderLine);
    if (c.routine != nullptr) {
      const auto fields = listing_call_fields(lines[2]);
      ASSERT_TRUE(fields.has_value()) << lines[2];
      EXPECT_EQ(fields->at(0), padded("fault_probe", 17)) << lines[2];
      EXPECT_EQ(fields->at(2), padded(c.routine, 17)) << lines[2];
    }
  }
}

// ---- Console events and termination requests, sent while the probe writes records.

struct EventCase {
  int signal;
  const char* word;  // "" for a termination request, which ends the run without a diagnostic
  int exit_status;   // -1: killed by the signal itself
};

TEST(ConsoleEvents, EndTheRunBetweenRecords) {
  const EventCase cases[] = {
      {SIGINT, "control-C", -1},
      {SIGQUIT, "control-BREAK", 1},
      {SIGHUP, "window-CLOSE", 2},
      {SIGTERM, "", -1},
      {SIGXCPU, "", -1},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string report = dir.path() + "/report.txt";
    Probe probe({"records", report});

    // Wait until the records flow, then send the event.
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    struct stat status;
    while (stat(report.c_str(), &status) != 0 || status.st_size == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no record written";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(kill(probe.pid(), c.signal), 0);
    const Outcome outcome = probe.finish();

    if (c.exit_status < 0) {
      EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == c.signal)
          << "wait status " << outcome.status;
    } else {
      EXPECT_TRUE(exited_with(outcome.status, c.exit_status)) << "wait status " << outcome.status;
    }
    if (*c.word == '\0') {
      EXPECT_EQ(outcome.error_output, "");
    } else {
      const std::vector<std::string> lines = lines_of(outcome.error_output);
      ASSERT_GE(lines.size(), 2u) << outcome.error_output;
      EXPECT_EQ(lines[0], std::string("forrtl: error (200): program aborting due to ") + c.word +
                              " event\r\n");
      EXPECT_EQ(lines[1], kListingHeaderLine);
    }

    // The records written stay, each of them whole.
    std::ifstream in(report, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const size_t record_size = probe_record(0).size();
    EXPECT_GE(content.size(), record_size);
    EXPECT_EQ(content.size() % record_size, 0u) << "a record was cut";
    for (size_t at = 0, number = 0; at + record_size <= content.size();
         at += record_size, ++number) {
      ASSERT_EQ(std::string_view(content).substr(at, record_size),
                probe_record(static_cast<unsigned>(number)))
          << "record " << number;
    }
  }
}

TEST(ConsoleEvents, InterruptEndsARunWaitingForItsInput) {
  int input[2];
  int output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  Probe probe({"read"}, input[0], output[1]);
  close(input[0]);
  close(output[1]);
  char ready[6];
  ASSERT_EQ(read(output[0], ready, sizeof ready), 6);  // the probe is about to block reading
  ASSERT_EQ(kill(probe.pid(), SIGINT), 0);
  const Outcome outcome = probe.finish();
  close(input[1]);  // held open so that the probe's read could only end by the interrupt
  close(output[0]);
  EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGINT)
      << "wait status " << outcome.status;
  EXPECT_EQ(lines_of(outcome.error_output).at(0),
            "forrtl: error (200): program aborting due to control-C event\r\n");
}

// Console events sent to the program while it waits for its parameters on a pipe.
TEST(ConsoleEvents, EndTheProgramWaitingForItsParameters) {
  struct Case {
    int signal;
    bool exited;  // false: the process ends by the signal itself
    int status;
    const char* first_line;
  };
  const Case cases[] = {
      {SIGINT, false, SIGINT, "forrtl: error (200): program aborting due to control-C event"},
      {SIGQUIT, true, 1, "forrtl: error (200): program aborting due to control-BREAK event"},
      {SIGHUP, true, 2, "forrtl: error (200): program aborting due to window-CLOSE event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    TempDir dir;
    ProgramChild child(kProgram, dir.path());
    child.send("1 2");  // part of the parameter statement, no line end yet
    ASSERT_TRUE(child.wait_until_blocked(c.signal));
    ::kill(child.pid(), c.signal);
    // Standard input stays open: its end would be a failure of its own, racing the event.
    const ProgramResult r = child.wait(/*close_input=*/false);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(first_line(r.err), std::string(c.first_line) + "\r\n");
  }
}

// An interrupt while the program waits at a terminal for its parameters ends it at once.
TEST(ConsoleEvents, InterruptAtATerminal) {
  TempDir dir;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    GTEST_SKIP() << "pseudo-terminal not usable here: " << std::strerror(errno);
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    ::close(master);
    GTEST_SKIP() << "pseudo-terminal not usable here: " << std::strerror(errno);
  }
  ProgramChild child(kProgram, dir.path(), terminal);
  ::close(terminal);
  ASSERT_EQ(::write(master, "1 2\n", 4), 4);  // a line that leaves the statement unfinished
  ASSERT_TRUE(child.wait_until_blocked(SIGINT));
  ::kill(child.pid(), SIGINT);
  const ProgramResult r = child.wait();
  ::close(master);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.status, SIGINT);
  EXPECT_EQ(first_line(r.err), "forrtl: error (200): program aborting due to control-C event\r\n");
}

// ---- A write to a pipe whose reader has gone is a write failure, not a silent death.

TEST(WriteFailure, ClosedPipeEndsWith38AndTheSystemsText) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  Probe probe({"pipe"}, -1, output[1]);
  close(output[1]);
  close(output[0]);
  const Outcome outcome = probe.finish();
  EXPECT_TRUE(exited_with(outcome.status, 38)) << "wait status " << outcome.status;
  const std::vector<std::string> lines = lines_of(outcome.error_output);
  ASSERT_GE(lines.size(), 3u) << outcome.error_output;
  EXPECT_EQ(lines[0], std::string("forrtl: ") + std::strerror(EPIPE) + "\r\n");
  EXPECT_EQ(lines[1], "forrtl: severe (38): error during write, unit 2, file CONOUT$\r\n");
  EXPECT_EQ(lines[2], kListingHeaderLine);
}

}  // namespace
}  // namespace as136::testing
