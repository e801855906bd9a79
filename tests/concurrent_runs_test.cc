// Runs that meet on one file. A report file is held by the run that connected it first until that
// run closes it: a second run that names it meanwhile may read it but not write it, and ends at
// its first record with message 47, having written nothing. A data file is only read, so any
// number of runs may read it at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// `m` points of one coordinate, spread over a few clusters, starting from `seed`.
std::string points(int m, int seed) {
  std::string text;
  for (int i = 0; i < m; ++i) text += std::to_string((i * 37 + seed) % 1000) + ".5\n";
  return text;
}

// The report a run of `input` writes when it is alone: the run starts in a subdirectory "run"
// of a fresh directory that holds the data file `data_name` with `data`; `report_name` is
// relative to "run".
std::string report_alone(const std::string& input, const std::string& data_name,
                         const std::string& data, const std::string& report_name) {
  TempDir dir;
  if (!data_name.empty()) write_file(dir.file(data_name), data);
  ::mkdir(dir.file("run").c_str(), 0755);
  const ProgramResult r = run_program(kProgram, dir.file("run"), input);
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return read_file(dir.file("run") + "/" + report_name);
}

// A run of the program in `dir` started now, reading `input` from a regular file.
std::unique_ptr<ProgramChild> start(const std::string& dir, const std::string& input) {
  const std::string path = dir + "/.input";
  write_file(path, input);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto child = std::make_unique<ProgramChild>(kProgram, dir, in);
  ::close(in);
  return child;
}

// The first line of the diagnostic of message 47 for the report file at `path`.
std::string read_only_line(const std::string& path) {
  return "forrtl: severe (47): write to READONLY file, unit 2, file " + path + "\r\n";
}

// Run A reads its points from standard input, so it stays connected to the report, holding it,
// until the test ends that input; run B names the same report meanwhile.
TEST(ConcurrentRuns, ASecondWriterOfAReportEndsWith47) {
  TempDir base;
  const std::string dir = real_path(base.path());
  const std::string report_path = dir + "/out.rep";
  const std::string parameters_a = "1 2 10 CONIN$ out.rep\n";
  const std::string points_a = points(50, 1);
  write_file(dir + "/b.dat", points(40, 7));

  ProgramChild a(kProgram, dir);  // standard input on a pipe the test holds
  a.send(parameters_a);

  // A holds the report from its first record on, and writes the records before the points
  // (through *A2b) before it waits for them: from then on its report stays as it is until the
  // points come, however slowly A runs.
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  auto before_points = [](const std::string& report) {
    const size_t last = report.find(" *A2b");
    return last != std::string::npos && report.find("\r\n", last) != std::string::npos;
  };
  while (!before_points(read_file(report_path))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "run A wrote no *A2b record";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string a_so_far = read_file(report_path);

  // B starts in a directory of its own, for its standard output and error.
  ::mkdir((dir + "/b").c_str(), 0755);
  const ProgramResult b = start(dir + "/b", "1 2 10 '../b.dat' '../out.rep'\n")->wait();
  EXPECT_TRUE(b.exited);
  EXPECT_EQ(b.status, 47);
  EXPECT_EQ(first_line(b.err), read_only_line(report_path));
  EXPECT_EQ(read_file(report_path), a_so_far) << "B wrote to A's report";

  a.send(points_a);
  const ProgramResult a_result = a.wait();  // its input ends here
  EXPECT_TRUE(a_result.exited && a_result.status == 0);
  EXPECT_EQ(a_result.err, "");
  EXPECT_EQ(read_file(report_path), report_alone(parameters_a + points_a, "", "", "out.rep"));
}

// Two runs started together on one report, again and again: whichever connects first writes it,
// and the other either ends with 47 or, if it came after the first had finished, replaces the
// report with its own. Either way the file holds exactly one whole report.
TEST(ConcurrentRuns, TwoRunsStartedTogetherLeaveOneWholeReport) {
  const std::string data_a = points(3000, 1), data_b = points(2500, 5);
  // Each run starts in a directory of its own, for its standard output and error, and names the
  // shared files relative to it.
  const std::string input_a = "1 3 10 '../a.dat' '../out.rep'\n";
  const std::string input_b = "1 3 10 '../b.dat' '../out.rep'\n";
  const std::string whole_a = report_alone(input_a, "a.dat", data_a, "../out.rep");
  const std::string whole_b = report_alone(input_b, "b.dat", data_b, "../out.rep");
  ASSERT_NE(whole_a, whole_b);

  int read_only_endings = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir base;
    const std::string dir = real_path(base.path());
    write_file(dir + "/a.dat", data_a);
    write_file(dir + "/b.dat", data_b);
    ::mkdir((dir + "/a").c_str(), 0755);
    ::mkdir((dir + "/b").c_str(), 0755);
    auto a = start(dir + "/a", input_a);
    auto b = start(dir + "/b", input_b);
    const ProgramResult ra = a->wait();
    const ProgramResult rb = b->wait();
    ASSERT_TRUE(ra.exited && rb.exited);
    const std::string report = read_file(dir + "/out.rep");
    if (ra.status == 47 || rb.status == 47) {
      ++read_only_endings;
      const bool a_wrote = rb.status == 47;
      EXPECT_EQ(a_wrote ? ra.status : rb.status, 0) << ra.err << rb.err;
      EXPECT_EQ(first_line(a_wrote ? rb.err : ra.err), read_only_line(dir + "/out.rep"));
      EXPECT_EQ(report, a_wrote ? whole_a : whole_b);
    } else {
      EXPECT_EQ(ra.status, 0) << ra.err;
      EXPECT_EQ(rb.status, 0) << rb.err;
      EXPECT_TRUE(report == whole_a || report == whole_b) << "the report is no run's whole report";
    }
  }
  // How often the two overlapped depends on the machine; each outcome is checked above.
  RecordProperty("read_only_endings", read_only_endings);
}

// Eight runs read one data file at once, each writing a report of its own: all succeed alike.
TEST(ConcurrentRuns, EightReadersOfOneDataFile) {
  TempDir base;
  const std::string dir = real_path(base.path());
  const std::string data_path = dir + "/shared.dat";
  write_file(data_path, points(20000, 3));
  const std::string input = "1 4 20 '" + data_path + "' out.rep\n";

  std::vector<std::string> dirs;
  std::vector<std::unique_ptr<ProgramChild>> runs;
  for (int i = 0; i < 8; ++i) {
    dirs.push_back(dir + "/run" + std::to_string(i));
    ::mkdir(dirs.back().c_str(), 0755);
    runs.push_back(start(dirs.back(), input));
  }
  std::vector<std::string> reports;
  for (int i = 0; i < 8; ++i) {
    const ProgramResult r = runs[i]->wait();
    EXPECT_TRUE(r.exited && r.status == 0) << "run " << i << ": " << r.err;
    reports.push_back(read_file(dirs[i] + "/out.rep"));
  }
  // The report of a run alone, with the same absolute data file name.
  TempDir alone;
  const ProgramResult r = run_program(kProgram, alone.path(), input);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  const std::string expected = read_file(alone.file("out.rep"));
  EXPECT_NE(expected.find(" *A3, m=       20000\r\n"), std::string::npos);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reports[i], expected) << "run " << i;
}

}  // namespace
}  // namespace as136::testing
