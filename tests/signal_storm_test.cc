// Storms of console events (interrupts, breaks and window closes, alone or mixed) against runs
// that are writing a large report. Whatever arrives, and however often, a run ends once: with
// the diagnostic and status of one event of the storm (control-C ends it by SIGINT, control-BREAK
// with status 1, window-CLOSE with status 2), or normally if it finished first; and the report
// holds whole records of the run's report, never part of one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

TEST(SignalStorm, EveryRunEndsOnceWithWholeRecords) {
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
    const int in = ::open(dir.file(".input").c_str(), O_RDONLY | O_CLOEXEC);
    ProgramChild run(kProgram, dir.path(), in);
    ::close(in);

    // Wait until the run is well into the records of its points, then storm it.
    const std::string report_path = dir.file("out.rep");
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    struct stat status;
    while (::stat(report_path.c_str(), &status) != 0 || status.st_size < (64 << 10)) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int round = 0; round < kRounds; ++round) {
      for (const int signal : storm.signals) ::kill(run.pid(), signal);
    }
    const ProgramResult r = run.wait();
    const std::string report = read_file(report_path);

    if (r.exited && r.status == 0) {
      // The run finished before the storm reached it.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(report, whole);
      continue;
    }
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

    ASSERT_FALSE(report.empty());
    EXPECT_TRUE(report.ends_with("\r\n")) << "the report ends in half a record";
    EXPECT_TRUE(whole.compare(0, report.size(), report) == 0) << "the report is not the run's";
  }
}

}  // namespace
}  // namespace as136::testing
