// Storms of console events (interrupts, breaks and window closes, alone or mixed) against runs
// that are writing a large report. The report goes to a FIFO that the test stops reading once the
// records flow, and the storm comes once the run waits to write more, far from the end of its
// report: so every storm lands. Whatever arrives, and however often, the run ends at once and
// once, with the diagnostic and status of one event of the storm (control-C ends it by SIGINT,
// control-BREAK with status 1, window-CLOSE with status 2), and what reached the FIFO is the
// start of the run's report. (That records written to a regular file stay whole whenever an
// event ends the run is shown with records larger than a pipe's buffer, in endings_test.)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

// 200 000 points of one coordinate: some 8 MB of report, one record per point.
constexpr int kPoints = 200000;
const std::string kInput = "1 2 1 in.dat out.rep\n";

std::string data() {
  std::string text;
  for (int i = 0; i < kPoints; ++i) text += std::to_string(i % 977) + "\n";
  return text;
}

struct Storm {
  const char* name;
  std::vector<int> signals;  // sent in this order, round after round
};

const Storm kStorms[] = {
    {"Interrupts", {SIGINT}},
    {"Breaks", {SIGQUIT}},
    {"WindowCloses", {SIGHUP}},
    {"AllThree", {SIGINT, SIGQUIT, SIGHUP}},
    {"AllThreeReversed", {SIGHUP, SIGQUIT, SIGINT}},
};
constexpr int kRounds = 40;

// The event word of a run that ended by a console event, from how it ended; "" if none fits.
std::string word_of_ending(const ProgramResult& r) {
  if (!r.exited && r.status == SIGINT) return "control-C";
  if (r.exited && r.status == 1) return "control-BREAK";
  if (r.exited && r.status == 2) return "window-CLOSE";
  return "";
}

std::string word_of_signal(int signal) {
  return signal == SIGINT ? "control-C" : signal == SIGQUIT ? "control-BREAK" : "window-CLOSE";
}

// Reads the FIFO `fd` (opened without blocking) into `into` until it holds `size` bytes, or
// with `size` 0 until its writer has closed it. False when the deadline passes first.
bool read_fifo(int fd, std::string& into, size_t size,
               std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (size == 0 || into.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) return false;
    if (ready.revents & POLLIN) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    // No writer any more (a FIFO shows that only once one has come), and nothing left to read.
    return size == 0;
  }
  return true;
}

// Whether the main thread of process `pid` waits in a write, as the system shows it.
bool waits_in_write(pid_t pid) {
  std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  call >> number;
  return call && number == SYS_write;
}

TEST(SignalStorm, EveryRunEndsOnceByAnEventOfTheStorm) {
  const std::string points = data();
  TempDir alone;
  write_file(alone.file("in.dat"), points);
  const ProgramResult clean = run_program(kProgram, alone.path(), kInput);
  ASSERT_TRUE(clean.exited && clean.status == 0) << clean.err;
  const std::string whole = read_file(alone.file("out.rep"));
  ASSERT_GT(whole.size(), size_t{4} << 20);

  for (const Storm& storm : kStorms) {
    SCOPED_TRACE(storm.name);
    TempDir dir;
    write_file(dir.file("in.dat"), points);
    write_file(dir.file(".input"), kInput);
    const std::string report_path = dir.file("out.rep");
    ASSERT_EQ(::mkfifo(report_path.c_str(), 0644), 0) << std::strerror(errno);
    const int fifo = ::open(report_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0) << std::strerror(errno);
    const int in = ::open(dir.file(".input").c_str(), O_RDONLY | O_CLOEXEC);
    ProgramChild run(kProgram, dir.path(), in);
    ::close(in);

    // Once the records flow, reading stops; the run soon fills the FIFO and waits. Then the
    // storm, and only once the run has ended is the rest of the FIFO read.
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    std::string report;
    ASSERT_TRUE(read_fifo(fifo, report, 64 << 10, deadline)) << "no records reached the FIFO";
    bool waiting = false;
    while (!(waiting = waits_in_write(run.pid())) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "the run did not wait to write";
    for (int round = 0; round < kRounds; ++round) {
      for (const int signal : storm.signals) ::kill(run.pid(), signal);
    }
    const ProgramResult r = run.wait();
    EXPECT_TRUE(read_fifo(fifo, report, 0, deadline)) << "the FIFO was not closed";
    ::close(fifo);

    const std::string word = word_of_ending(r);
    ASSERT_NE(word, "") << "ended with " << (r.exited ? "status " : "signal ") << r.status;
    bool sent = false;
    for (const int signal : storm.signals) sent = sent || word_of_signal(signal) == word;
    EXPECT_TRUE(sent) << word << " was not in the storm";
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "forrtl: error (200): program aborting due to " + word + " event\r\n");
    EXPECT_EQ(err[1], listing_header_line());
    int diagnostics = 0;
    for (const std::string& line : err) diagnostics += line.rfind("forrtl:", 0) == 0;
    EXPECT_EQ(diagnostics, 1) << r.err;

    EXPECT_LT(report.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, report.size(), report) == 0) << "the report is not the run's";
  }
}

}  // namespace
}  // namespace as136::testing
