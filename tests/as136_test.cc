// Whole-program runs of as136: standard input, data file and report bytes, standard error and
// exit status. Every expected report below is worked by hand from the layout rules: a text item
// opening a line gets one leading blank, integers take 12 characters and reals 15, a text after a
// number is separated by one blank, lines end with CR LF.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/report_text.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

struct RunCase {
  const char* name = "";
  std::string input = {};                                   // standard input
  // Standard input through a pipe that is closed once `input` is written, instead of a file.
  bool through_pipe = false;
  std::vector<std::pair<std::string, std::string>> files = {};  // written into the directory first
  int status = 0;                                           // exit status
  std::string report_name = {};  // file to compare, "" for none
  std::string report = {};       // its expected bytes
  std::string out = {};          // expected standard output
  // The first lines of standard error, each without its CR LF; none for an empty standard
  // error. {dir} stands for the run's directory.
  std::vector<std::string> err_lines = {};
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, ReportErrorAndStatus) {
  const RunCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, bytes] : c.files) write_file(dir.file(name), bytes);
  ProgramResult r;
  if (c.through_pipe) {
    ProgramChild child(kProgram, dir.path());
    child.send(c.input);
    r = child.wait();  // closes the pipe
  } else {
    r = run_program(kProgram, dir.path(), c.input);
  }
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  std::string expected_err;
  for (std::string line : c.err_lines) {
    if (const size_t at = line.find("{dir}"); at != std::string::npos) {
      line.replace(at, 5, dir.path());
    }
    expected_err += line + "\r\n";
  }
  if (c.err_lines.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.substr(0, expected_err.size()), expected_err);
  }
  if (!c.report_name.empty()) {
    EXPECT_EQ(read_file(dir.file(c.report_name)), c.report);
  }
}

std::string nan_field() { return " NaN           "; }

const RunCase kRuns[] = {
    {.name = "FourPoints",
     .input = "1 2 10 in.dat out.rep\n",
     .files = {{"in.dat", kFourPoints}},
     .report_name = "out.rep",
     .report = four_points_report("in.dat", "out.rep")},
    {.name = "ParametersOverFiveLinesWithCrLf",
     .input = "1\r\n2\r\n10\r\nin.dat\r\nout.rep\r\n",
     .files = {{"in.dat", "1\r\n2\r\n10\r\n11"}},
     .report_name = "out.rep",
     .report = four_points_report("in.dat", "out.rep")},
    {.name = "OldLongerReportReplaced",
     .input = "1,2,10,in.dat,out.rep\n",
     .files = {{"in.dat", kFourPoints}, {"out.rep", std::string(5000, 'x')}},
     .report_name = "out.rep",
     .report = four_points_report("in.dat", "out.rep")},
    {.name = "QuotedNameWithBlank",
     .input = "1 2 10 'my data.dat' out.rep\n",
     .files = {{"my data.dat", kFourPoints}},
     .report_name = "out.rep",
     .report = four_points_report("my data.dat", "out.rep")},
    // The points follow the parameter line on standard input itself.
    {.name = "PointsFromStandardInput",
     .input = "1 2 10 CONIN$ out.rep\n" + kFourPoints,
     .report_name = "out.rep",
     .report = four_points_report("CONIN$", "out.rep")},
    // The same through a pipe: nothing of the points may be consumed while the parameters are
    // read.
    {.name = "PointsThroughAPipe",
     .input = "1 2 10 CONIN$ out.rep\n" + kFourPoints,
     .through_pipe = true,
     .report_name = "out.rep",
     .report = four_points_report("CONIN$", "out.rep")},
    {.name = "ReportOnStandardOutput",
     .input = "1 2 10 in.dat con\n",
     .files = {{"in.dat", kFourPoints}},
     .out = four_points_report("in.dat", "con")},
    // A missing data file is created empty: m = 0, every centre 0/0, ifault 3.
    {.name = "MissingDataFileIsEmpty",
     .input = "2 3 5 new.dat out.rep\n",
     .report_name = "out.rep",
     .report = header(2, 3, 5, "new.dat", "out.rep") +
         lines({" *A3, m=           0", " *I0 NC and init C",
         "           0 ," + nan_field() + " ," + nan_field(),
         "           0 ," + nan_field() + " ," + nan_field(),
         "           0 ," + nan_field() + " ," + nan_field(), " *B0, ifault=           3",
         " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)",
         " *B3 k, NC(k) Cluster sizes, Cluster means",
         "           1 ,           0 ," + nan_field() + " ," + nan_field(),
         "           2 ,           0 ," + nan_field() + " ," + nan_field(),
         "           3 ,           0 ," + nan_field() + " ," + nan_field()})},
    // k > m: clusters beyond the points are empty with NaN centres; the engine refuses the run,
    // so IC2 stays 0 and the final block repeats the initial one.
    {.name = "MoreClustersThanPoints",
     .input = "1 3 5 in.dat out.rep\n",
     .files = {{"in.dat", "4\n8\n"}},
     .report_name = "out.rep",
     .report = header(1, 3, 5, "in.dat", "out.rep") +
         lines({" *A3, m=           2", " *I0 NC and init C", "           1 ,   4.000000    ",
         "           1 ,   8.000000    ", "           0 ," + nan_field(),
         " *B0, ifault=           3", " *B1, IC1:nearest, IC2:the second",
         " *B2, i, IC1(i), IC2(i)", "           1 ,           1 ,           0",
         "           2 ,           2 ,           0",
         " *B3 k, NC(k) Cluster sizes, Cluster means", "           1 ,           1 ,   4.000000    ",
         "           2 ,           1 ,   8.000000    ", "           3 ,           0 ," + nan_field()})},
    // A null value and the values after a slash read 0.0: with k > m each point is its own
    // cluster, so the centres show the points as read.
    {.name = "UnassignedValuesReadZero",
     .input = "3 4 5 in.dat out.rep\n",
     .files = {{"in.dat", "1,,3\n4 5/ 6\n7 8 9\n"}},
     .report_name = "out.rep",
     .report = header(3, 4, 5, "in.dat", "out.rep") +
         lines({" *A3, m=           3", " *I0 NC and init C",
         "           1 ,   1.000000     ,  0.0000000E+00 ,   3.000000    ",
         "           1 ,   4.000000     ,   5.000000     ,  0.0000000E+00",
         "           1 ,   7.000000     ,   8.000000     ,   9.000000    ",
         "           0 ," + nan_field() + " ," + nan_field() + " ," + nan_field(),
         " *B0, ifault=           3", " *B1, IC1:nearest, IC2:the second",
         " *B2, i, IC1(i), IC2(i)", "           1 ,           1 ,           0",
         "           2 ,           2 ,           0", "           3 ,           3 ,           0",
         " *B3 k, NC(k) Cluster sizes, Cluster means",
         "           1 ,           1 ,   1.000000     ,  0.0000000E+00 ,   3.000000    ",
         "           2 ,           1 ,   4.000000     ,   5.000000     ,  0.0000000E+00",
         "           3 ,           1 ,   7.000000     ,   8.000000     ,   9.000000    ",
         "           4 ,           0 ," + nan_field() + " ," + nan_field() + " ," +
             nan_field()})},
    // 0, 3e38, 1, -3e38 dealt to two clusters give the centres 0.5 and 0. The first pass moves
    // 3e38 and 1 to cluster 2 (centres -3e38 and 1e38); the quick-transfer stage's first visit
    // would move 0 back on a removal cost that overflowed to infinity, so the run stops there
    // with ifault 2: clusters {-3e38} and {0, 3e38, 1}, whose mean 3e38 / 3 is 9.9999997E+37 as
    // a float.
    {.name = "OverflowingCostStopsTheRun",
     .input = "1 2 10 in.dat out.rep\n",
     .files = {{"in.dat", "0\n3e38\n1\n-3e38\n"}},
     .report_name = "out.rep",
     .report = header(1, 2, 10, "in.dat", "out.rep") +
         lines({" *A3, m=           4", " *I0 NC and init C", "           2 ,  0.5000000    ",
         "           2 ,  0.0000000E+00", " *B0, ifault=           2",
         " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)",
         "           1 ,           2 ,           1", "           2 ,           2 ,           1",
         "           3 ,           2 ,           1", "           4 ,           1 ,           2",
         " *B3 k, NC(k) Cluster sizes, Cluster means", "           1 ,           1 , -3.0000000E+38",
         "           2 ,           3 ,  9.9999997E+37"})},
    // n = 0: every line is a point whatever it holds; all distances are 0, so every point goes
    // to cluster 1 and cluster 2 is empty: ifault 1.
    {.name = "NoCoordinates",
     .input = "0 2 5 in.dat out.rep\n",
     .files = {{"in.dat", "a b\n\nxyz"}},
     .report_name = "out.rep",
     .report = header(0, 2, 5, "in.dat", "out.rep") +
         lines({" *A3, m=           3", " *I0 NC and init C", "           2", "           1",
         " *B0, ifault=           1", " *B1, IC1:nearest, IC2:the second",
         " *B2, i, IC1(i), IC2(i)", "           1 ,           1 ,           2",
         "           2 ,           1 ,           2", "           3 ,           1 ,           2",
         " *B3 k, NC(k) Cluster sizes, Cluster means", "           1 ,           3",
         "           2 ,           0"})},
    // Unassigned parameters read as 0: k = 0 gives no per-cluster records and ifault 3.
    {.name = "NullParameters",
     .input = ",,,in.dat out.rep\n",
     .files = {{"in.dat", "1\n2\n"}},
     .report_name = "out.rep",
     .report = header(0, 0, 0, "in.dat", "out.rep") +
         lines({" *A3, m=           2", " *I0 NC and init C", " *B0, ifault=           3",
         " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)",
         "           1 ,           0 ,           0", "           2 ,           0 ,           0",
         " *B3 k, NC(k) Cluster sizes, Cluster means"})},
    {.name = "ParametersEndEarly",
     .input = "1 2 10\n",
     .status = 24,
     .err_lines = {"forrtl: severe (24): end-of-file during read, unit 5, file CONIN$"}},
    // A pipe closed before the parameters are complete: the system's broken-pipe text first.
    {.name = "ParametersEndEarlyThroughAPipe",
     .input = "1 2 10\n",
     .through_pipe = true,
     .status = 24,
     .err_lines = {"forrtl: Broken pipe",
                   "forrtl: severe (24): end-of-file during read, unit 5, file CONIN$"}},
    {.name = "MalformedParameter",
     .input = "5x 2 10 in.dat out.rep\n",
     .status = 59,
     .err_lines = {"forrtl: severe (59): list-directed I/O syntax error, unit 5, file CONIN$"}},
    {.name = "MissingDirectory",
     .input = "1 2 10 'nodir/in.dat' out.rep\n",
     .status = 29,
     .err_lines = {"forrtl: severe (29): file not found, unit 1, file {dir}/nodir/in.dat"}},
    // Unquoted, the slash ends the name and the statement: the report name stays unassigned
    // (all NULs), and connecting it fails as for an empty name.
    {.name = "UnquotedNameWithSlash",
     .input = "1 2 10 nodir/in.dat out.rep\n",
     .status = 29,
     .err_lines = {"forrtl: severe (29): file not found, unit 2, file "}},
    // A malformed point ends the run; the report keeps the records written before the points.
    {.name = "MalformedPoint",
     .input = "1 2 10 in.dat out.rep\n",
     .files = {{"in.dat", "1\n2x\n3\n"}},
     .status = 59,
     .report_name = "out.rep",
     .report = header(1, 2, 10, "in.dat", "out.rep"),
     .err_lines = {"forrtl: severe (59): list-directed I/O syntax error, unit 1, file {dir}/in.dat"}},
    {.name = "PointOverflows",
     .input = "1 2 10 in.dat out.rep\n",
     .files = {{"in.dat", "1\n1e39\n"}},
     .status = 64,
     .report_name = "out.rep",
     .report = header(1, 2, 10, "in.dat", "out.rep"),
     .err_lines = {"forrtl: severe (64): input conversion error, unit 1, file {dir}/in.dat"}},
    // The report file cannot share the data file: it is connected read-only and the first
    // report record fails; the data file is left as it was.
    {.name = "ReportIsDataFile",
     .input = "1 2 10 same.dat './same.dat'\n",
     .files = {{"same.dat", kFourPoints}},
     .status = 47,
     .report_name = "same.dat",
     .report = kFourPoints,
     .err_lines = {"forrtl: severe (47): write to READONLY file, unit 2, file {dir}/same.dat"}},
};

INSTANTIATE_TEST_SUITE_P(Runs, RunTest, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A report file that exists but may not be written is connected read-only: the run ends at its
// first record with message 47 and the old report stays exactly as it was.
TEST(RunPermissions, ReadOnlyReportIsLeftAlone) {
  TempDir dir(0777);
  // The build tree may sit where the unprivileged user cannot go (a home directory of mode 700):
  // it runs a copy of the program from the directory of the run.
  const std::string program = dir.file("as136");
  std::error_code copied;
  std::filesystem::copy_file(kProgram, program, copied);
  ASSERT_FALSE(copied) << copied.message();
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  write_file(dir.file("in.dat"), kFourPoints);
  write_file(dir.file("out.rep"), "old report\r\n");
  ASSERT_EQ(::chmod(dir.file("out.rep").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.file("in.dat").c_str(), 0666), 0);
  const ProgramResult r =
      run_program(program, dir.path(), "1 2 10 in.dat out.rep\n", {.unprivileged = true});
  if (r.exited && r.status == kCannotSwitchUser) {
    GTEST_SKIP() << "this machine refuses to switch to the unprivileged user (uid 65534)";
  }
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 47);
  EXPECT_EQ(first_line(r.err),
            "forrtl: severe (47): write to READONLY file, unit 2, file " + dir.file("out.rep") +
                "\r\n");
  EXPECT_EQ(read_file(dir.file("out.rep")), "old report\r\n");
}

// Storage follows the data: the lone value is read, the point is incomplete at the end of the
// file and m = 0; but the two centres of a billion coordinates cannot be had within the
// address space given, which ends the run with message 41 right after the *A3 record.
TEST(RunMemory, PointTooLargeForMemory) {
#if defined(AS136_SANITIZE)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit this test sets";
#endif
  TempDir dir;
  write_file(dir.file("in.dat"), "1\n");
  const ProgramResult r = run_program(kProgram, dir.path(), "1000000000 2 10 in.dat out.rep\n",
                                      {.address_space = rlim_t{1} << 30});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 41);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "forrtl: severe (41): insufficient virtual memory\r\n");
  EXPECT_EQ(read_file(dir.file("out.rep")),
            header(1000000000, 2, 10, "in.dat", "out.rep") + " *A3, m=           0\r\n");
}

std::vector<std::string> split_records(const std::string& report) {
  std::vector<std::string> records;
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find("\r\n", at);
    if (end == std::string::npos) end = report.size();
    records.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  return records;
}

// Storage follows the data and is weighed before it is touched. Each case finishes at once:
// n = 2^31 - 1 with an empty data file needs no storage at all (k = 0: no centres either); k =
// 2^31 - 1 asks for per-cluster arrays far beyond any machine, refused with 41 right after
// *A3; under a small address-space limit a small run still completes while one whose
// per-cluster arrays exceed the limit is refused the same way.
struct StorageCase {
  const char* name;
  int n, k;
  std::string data;
  rlim_t address_space;
  int status;
  std::string report_after_header;  // "" when the report is checked only up to *A3
};

const std::string kSixPoints = "1 2\n2 3\n3 4\n10 1\n11 2\n12 3\n";

const StorageCase kStorageCases[] = {
    {"EmptyDataFileOfTheLargestN", 2147483647, 0, "", 0, 0,
     lines({" *A3, m=           0", " *I0 NC and init C", " *B0, ifault=           3",
            " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)",
            " *B3 k, NC(k) Cluster sizes, Cluster means"})},
    {"LargestKWithSixPoints", 2, 2147483647, kSixPoints, 0, 41,
     lines({" *A3, m=           6"})},
    {"SmallRunUnder256MiB", 2, 2, kSixPoints, rlim_t{256} << 20, 0, ""},
    {"TwentyMillionClustersUnder256MiB", 2, 20000000, kSixPoints, rlim_t{256} << 20, 41,
     lines({" *A3, m=           6"})},
};

class StorageWeighedAfterThePoints : public ::testing::TestWithParam<StorageCase> {};

TEST_P(StorageWeighedAfterThePoints, RunEndsAsItsStorageAllows) {
  const StorageCase& c = GetParam();
#if defined(AS136_SANITIZE)
  if (c.address_space != 0) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than such a limit";
  }
#endif
  TempDir dir;
  write_file(dir.file("in.dat"), c.data);
  const ProgramResult r =
      run_program(kProgram, dir.path(),
                  std::to_string(c.n) + " " + std::to_string(c.k) + " 10 in.dat out.rep\n",
                  {.address_space = c.address_space});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status);
  const std::string report = read_file(dir.file("out.rep"));
  const std::string head = header(c.n, c.k, 10, "in.dat", "out.rep");
  if (c.status == 41) {
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "forrtl: severe (41): insufficient virtual memory\r\n");
    EXPECT_EQ(report, head + c.report_after_header);
  } else if (!c.report_after_header.empty()) {
    EXPECT_EQ(report, head + c.report_after_header);
  } else {
    EXPECT_EQ(split_records(report).size(), static_cast<size_t>(11 + 2 * c.k + 6));
  }
}

INSTANTIATE_TEST_SUITE_P(RunMemory, StorageWeighedAfterThePoints,
                         ::testing::ValuesIn(kStorageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 600 000 points of 4 coordinates, 9.6 MB of values: the point storage grows past its first
// mapping several times, and past the size from which it asks for huge pages. The points
// alternate between (0, 0, 0, 0) and (100, 100, 100, 100), so the round robin of k = 2 already
// separates them: any value lost or moved while the storage grew would show in the cluster sizes
// or means.
TEST(RunMemory, LargeDataSetReadWhole) {
  constexpr int kPoints = 600000;
  std::string data;
  data.reserve(kPoints / 2 * 24);
  for (int i = 0; i < kPoints / 2; ++i) data += "0 0 0 0\n100 100 100 100\n";
  TempDir dir;
  write_file(dir.file("in.dat"), data);
  const ProgramResult r = run_program(kProgram, dir.path(), "4 2 10 in.dat out.rep\n");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> records = split_records(read_file(dir.file("out.rep")));
  ASSERT_EQ(records.size(), size_t{11 + 2 * 2 + kPoints});
  EXPECT_EQ(records[5], " *A3, m=      600000");
  EXPECT_EQ(records[9], " *B0, ifault=           0");
  const std::string zeros = ",  0.0000000E+00 ,  0.0000000E+00 ,  0.0000000E+00 ,  0.0000000E+00";
  const std::string hundreds =
      ",   100.0000     ,   100.0000     ,   100.0000     ,   100.0000    ";
  EXPECT_EQ(records[records.size() - 2], "           1 ,      300000 " + zeros);
  EXPECT_EQ(records[records.size() - 1], "           2 ,      300000 " + hundreds);
}

std::vector<double> numbers(const std::string& record) {
  std::vector<double> values;
  std::istringstream in(record);
  std::string field;
  while (std::getline(in, field, ',')) values.push_back(std::stod(field));
  return values;
}

// One point of 600 000 coordinates ended by a slash after its first value: the rest of it reaches
// past the point storage's first mapping (2 MiB, 524 288 values), and reads 0.0 all the same.
// With k = 1 the engine refuses the run (ifault 3) and both centre records show the point: its
// one value 1, then 599 999 zeros.
TEST(RunMemory, PointEndedBySlashReachesPastTheFirstMapping) {
  constexpr int kN = 600000;
  TempDir dir;
  write_file(dir.file("in.dat"), "1/\n");
  const ProgramResult r = run_program(kProgram, dir.path(), "600000 1 10 in.dat out.rep\n");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string report = read_file(dir.file("out.rep"));
  ASSERT_EQ(report.substr(0, report.find(" *I0")),
            header(kN, 1, 10, "in.dat", "out.rep") + lines({" *A3, m=           1"}));
  // The values of the record after `after` (up to `before`, or the end of the report): a
  // centre record longer than a line goes on over several lines, each ending after a comma.
  auto values_after = [&](const std::string& after, const std::string& before) {
    const size_t from = report.find(after);
    const size_t to = before.empty() ? report.size() : report.find(before);
    if (from == std::string::npos || to == std::string::npos || to < from) {
      return std::vector<double>{};
    }
    std::string record = report.substr(from + after.size(), to - from - after.size());
    std::erase(record, '\r');
    std::erase(record, '\n');
    return numbers(record);
  };
  const std::vector<double> initial = values_after(" *I0 NC and init C\r\n", " *B0, ifault=");
  ASSERT_EQ(initial.size(), size_t{1 + kN});
  EXPECT_EQ(initial[0], 1.0);  // NC
  EXPECT_EQ(initial[1], 1.0);
  EXPECT_EQ(std::count(initial.begin() + 2, initial.end(), 0.0), kN - 1);
  EXPECT_NE(report.find(" *B0, ifault=           3\r\n"), std::string::npos);
  const std::vector<double> last =
      values_after(" *B3 k, NC(k) Cluster sizes, Cluster means\r\n", "");
  ASSERT_EQ(last.size(), size_t{2 + kN});
  EXPECT_EQ(last[0], 1.0);  // cluster number
  EXPECT_EQ(last[1], 1.0);  // NC
  EXPECT_EQ(last[2], 1.0);
  EXPECT_EQ(std::count(last.begin() + 3, last.end(), 0.0), kN - 1);
}

// The report has 11 + 2k + m records, whatever the data; each centre record is 26 + 17n
// characters long.
TEST(RunShape, RecordCountsAndLengths) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 37; ++i) {
    data += std::to_string(i % 7) + " " + std::to_string((i * 13) % 11) + " " + std::to_string(i) + "\n";
  }
  write_file(dir.file("in.dat"), data);
  const ProgramResult r = run_program(kProgram, dir.path(), "3 4 20 in.dat out.rep\n");
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  const std::string report = read_file(dir.file("out.rep"));
  ASSERT_EQ(report.substr(report.size() - 2), "\r\n");
  const std::vector<std::string> records = split_records(report);
  const int m = 37, k = 4, n = 3;
  ASSERT_EQ(records.size(), static_cast<size_t>(11 + 2 * k + m));
  for (int l = 0; l < k; ++l) {
    EXPECT_EQ(records[7 + l].size(), static_cast<size_t>(12 + 17 * n)) << records[7 + l];
    EXPECT_EQ(records[11 + k + m + l].size(), static_cast<size_t>(26 + 17 * n));
  }
  for (int i = 0; i < m; ++i) EXPECT_EQ(records[10 + k + i].size(), 40u);
}

// The bundled example: the report must describe a consistent partition of its points.
TEST(BundledExample, ReportDescribesAPartition) {
  TempDir dir;
  const std::string source = AS136_SOURCE_DIR;
  const std::string data = read_file(source + "/examples/penguins.dat");
  write_file(dir.file("penguins.dat"), data);
  const ProgramResult r =
      run_program(kProgram, dir.path(), read_file(source + "/examples/penguins.params"));
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<double>> points;
  {
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream values(line);
      std::vector<double> point;
      for (double v; values >> v;) point.push_back(v);
      points.push_back(point);
    }
  }
  const size_t m = points.size(), n = 4, k = 3;
  const std::vector<std::string> records = split_records(read_file(dir.file("penguins.rep")));
  ASSERT_EQ(records.size(), 11 + 2 * k + m);
  EXPECT_EQ(records[5], " *A3, m=         342");
  EXPECT_EQ(records[7 + k], " *B0, ifault=           0");
  std::vector<std::vector<double>> sums(k, std::vector<double>(n, 0.0));
  std::vector<size_t> counts(k, 0);
  for (size_t i = 0; i < m; ++i) {
    const std::vector<double> v = numbers(records[10 + k + i]);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], static_cast<double>(i + 1));
    const size_t ic1 = static_cast<size_t>(v[1]), ic2 = static_cast<size_t>(v[2]);
    ASSERT_TRUE(ic1 >= 1 && ic1 <= k && ic2 >= 1 && ic2 <= k && ic1 != ic2) << records[10 + k + i];
    ++counts[ic1 - 1];
    for (size_t j = 0; j < n; ++j) sums[ic1 - 1][j] += points[i][j];
  }
  for (size_t l = 0; l < k; ++l) {
    const std::vector<double> v = numbers(records[11 + k + m + l]);
    ASSERT_EQ(v.size(), 2 + n);
    EXPECT_EQ(v[0], static_cast<double>(l + 1));
    EXPECT_EQ(v[1], static_cast<double>(counts[l]));
    // The centre is the mean of the cluster's points, shown to seven significant digits.
    for (size_t j = 0; j < n; ++j) {
      const double mean = sums[l][j] / static_cast<double>(counts[l]);
      EXPECT_NEAR(v[2 + j], mean, 1e-6 * mean) << "cluster " << l + 1 << " coordinate " << j + 1;
    }
  }
}

}  // namespace
}  // namespace as136::testing
