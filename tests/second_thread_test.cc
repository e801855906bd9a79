// What the run hands a second thread gives what one thread makes. Reading: whole-program
// runs on files of over 1 MiB whose lines around the middle of the file, where the second
// thread begins its statements, are ones a statement may run across (a point over two lines, a
// value spanning lines, a blank line, a slash, a repeat count, a null value). Each layout is run
// with the middle moved across every line of its pattern, so that the second thread begins both
// where a statement of the first begins and in the middle of one.
//
// The points are seen through the report's initial centres: with k = m every cluster of the
// round robin holds one point, whose values its *I0 record shows; the run itself stops with
// ifault 3. The points each line gives are worked by hand from the reader's rules.
//
// Writing: a run of 70 000 points writes the report the layout rules give, on one processor or
// two, also when a write fails half-way among the point records.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/report_text.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

// The filler lines: each one point of n = 2, then 62 values the statement leaves unread, so that
// the file passes 1 MiB with a few thousand points.
constexpr int kFillerLines = 4300;
std::string filler_line(const std::string& point, const std::string& end) {
  std::string line = point;
  for (int i = 0; i < 62; ++i) line += " 9";
  return line + end;
}

struct Point {
  int x, y;
};

// A real item of a single digit as the report shows it: 0 in the exponent form, 1 to 9 fixed.
std::string real_item(int digit) {
  if (digit == 0) return "  0.0000000E+00";
  return "   " + std::to_string(digit) + ".000000    ";
}

struct Layout {
  std::string before;  // the lines before the middle pattern
  std::string pattern_text;
  int pattern_bytes = 0;
  std::string after;
  std::vector<Point> points;  // every point, by hand
};

// `before_lines` filler points (1, 2), `repeats` times the pattern (its points `pattern`), then
// filler points (3, 4), the last filler line carrying `shift` further unread values so that the
// middle of the file moves `shift` bytes on. `tail` ends the file.
Layout layout(const std::string& pattern, const std::vector<Point>& pattern_points, int repeats,
              int shift, const std::string& end = "\n", const std::string& tail = "") {
  Layout l;
  for (int i = 0; i < kFillerLines; ++i) {
    l.before += filler_line("1 2", end);
    l.points.push_back({1, 2});
  }
  for (int r = 0; r < repeats; ++r) {
    l.pattern_text += pattern;
    l.points.insert(l.points.end(), pattern_points.begin(), pattern_points.end());
  }
  l.pattern_bytes = static_cast<int>(pattern.size());
  for (int i = 0; i < kFillerLines; ++i) {
    std::string line = filler_line("3 4", "");
    if (i == kFillerLines - 1) {
      for (int s = 0; s < shift; ++s) line += " 9";
    }
    l.after += line + end;
    l.points.push_back({3, 4});
  }
  l.after += tail;
  return l;
}

struct JoinCase {
  const char* name;
  std::string pattern;       // lines repeated around the middle of the file
  std::vector<Point> points;  // the points one repetition gives
  std::string end = "\n";    // line end of the filler lines
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class SplitReadTest : public ::testing::TestWithParam<JoinCase> {};

// The *I0 records of a run with k = m: one per point, its count 1 and its values.
void expect_points(const std::string& report, const std::vector<Point>& points) {
  std::istringstream in(report);
  std::string record;
  std::vector<std::string> records;
  while (std::getline(in, record, '\n')) {
    if (!record.empty() && record.back() == '\r') record.pop_back();
    records.push_back(record);
  }
  ASSERT_GE(records.size(), 7 + points.size());
  ASSERT_EQ(records[5], " *A3, m=" + field(static_cast<long long>(points.size())));
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string expected = field(1) + " ," + real_item(points[i].x) + " ," +
                                 real_item(points[i].y);
    if (records[7 + i] != expected) {
      ADD_FAILURE() << "point " << i + 1 << ": " << records[7 + i] << " instead of " << expected;
      return;
    }
  }
}

// A run with k = m on the file `l` lays out: it must read every point of l.points.
void run_expecting_points(const Layout& l) {
  TempDir dir;
  write_file(dir.file("in.dat"), l.before + l.pattern_text + l.after);
  const std::string m = std::to_string(l.points.size());
  const ProgramResult r = run_program(kProgram, dir.path(), "2 " + m + " 0 in.dat out.rep\n");
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_points(read_file(dir.file("out.rep")), l.points);
}

TEST_P(SplitReadTest, PointsAsOneThreadReadsThem) {
  const JoinCase& c = GetParam();
  if (processors_at_hand() < 2) GTEST_SKIP() << "one processor: nothing is read on two";
  // A few repetitions around the middle; the middle moved across every byte of one of them.
  constexpr int kRepeats = 6;
  for (int shift = 0; shift <= static_cast<int>(c.pattern.size()); ++shift) {
    SCOPED_TRACE("middle moved by " + std::to_string(shift));
    const Layout l = layout(c.pattern, c.points, kRepeats, shift, c.end);
    run_expecting_points(l);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Joins, SplitReadTest,
    ::testing::Values(JoinCase{"Plain", "5 6\n", {{5, 6}}},
                      JoinCase{"PointOverTwoLines", "5\n6 7\n", {{5, 6}}},
                      JoinCase{"BlankLineBeforeAPoint", "\n5 6\n", {{5, 6}}},
                      JoinCase{"LineEndingInAComma", "5,\n6\n", {{5, 6}}},
                      JoinCase{"PairSpanningLines", "(5,\n6) 7\n", {{5, 7}}},
                      JoinCase{"Slash", "5/\n", {{5, 0}}},
                      JoinCase{"RepeatCount", "2*5\n", {{5, 5}}},
                      JoinCase{"NullValue", ",5\n", {{0, 5}}},
                      JoinCase{"CarriageReturns", "5 6\r\n7\r\n8 9\r\n", {{5, 6}, {7, 8}}, "\r\n"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

// The ends of the file: a last line without a line end is a record; a last point short of values
// is dropped.
TEST(SplitReadEnds, LastLinesOfTheFile) {
  if (processors_at_hand() < 2) GTEST_SKIP() << "one processor: nothing is read on two";
  struct End {
    const char* name;
    std::string tail;
    std::vector<Point> points;
  };
  const End ends[] = {{"no line end", "7 8", {{7, 8}}},
                      {"short last point", "7\n", {}},
                      {"short point over blank lines", "7\n\n\n", {}}};
  for (const End& e : ends) {
    SCOPED_TRACE(e.name);
    Layout l = layout("5 6\n", {{5, 6}}, 2, 0, "\n", e.tail);
    l.points.insert(l.points.end(), e.points.begin(), e.points.end());
    run_expecting_points(l);
  }
}

// The call listing of a diagnostic without its code addresses, which move from run to run: the
// module and the routine of each call.
std::vector<std::string> routines(const std::string& err) {
  std::vector<std::string> calls;
  for (const std::string& line : lines_of(err)) {
    std::istringstream in(line);
    std::vector<std::string> columns;
    for (std::string column; in >> column;) columns.push_back(column);
    if (columns.size() == 5 && columns.back() == "Unknown") {
      calls.push_back(columns[0] + " " + columns[2]);
    }
  }
  return calls;
}

// A failure is reported as one thread reports it: the first failure of the file, with its
// number, unit and file, whichever half it lies in and whatever the other half holds; the report
// holds its first five records.
TEST(SplitReadFailures, FirstFailureOfTheFile) {
  if (processors_at_hand() < 2) GTEST_SKIP() << "one processor: nothing is read on two";
  struct Failure {
    const char* name;
    std::string before_bad;  // replaces filler point 1000 (of the first half), if not empty
    std::string middle;      // the lines around the middle
    std::string after_bad;   // replaces filler point 3000 of the second half, if not empty
    int status;
    const char* text;
  };
  const char* const kSyntax = "list-directed I/O syntax error";
  const char* const kConversion = "input conversion error";
  const Failure failures[] = {
      {"syntax error in the second half", "", "5 6\n", "3 x\n", 59, kSyntax},
      {"conversion error in the second half", "", "5 6\n", "3 T\n", 64, kConversion},
      {"first half's failure first", "1 T\n", "5 6\n", "3 x\n", 64, kConversion},
      {"quoted text across the middle", "", "5 '6\n7' 8\n", "", 64, kConversion},
      {"end of file inside a quoted text", "", "5 6\n", "", 59, kSyntax},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    Layout l = layout(f.middle, {}, 6, 0);
    auto replace_line = [](std::string& text, int index, const std::string& line) {
      size_t at = 0;
      for (int i = 0; i < index; ++i) at = text.find('\n', at) + 1;
      text.replace(at, text.find('\n', at) + 1 - at, line);
    };
    if (!f.before_bad.empty()) replace_line(l.before, 1000, f.before_bad);
    if (!f.after_bad.empty()) replace_line(l.after, 3000, f.after_bad);
    if (std::string(f.name) == "end of file inside a quoted text") l.after += "3 '4\n";
    TempDir dir;
    write_file(dir.file("in.dat"), l.before + l.pattern_text + l.after);
    ProgramResult r[2];
    for (const bool one : {false, true}) {
      r[one] = run_program(kProgram, dir.path(), "2 3 0 in.dat out.rep\n",
                           RunOptions{.one_processor = one});
      ASSERT_TRUE(r[one].exited);
      EXPECT_EQ(r[one].status, f.status);
      const std::string first_line = "forrtl: severe (" + std::to_string(f.status) + "): " +
                                     f.text + ", unit 1, file " + dir.file("in.dat") + "\r\n";
      EXPECT_EQ(r[one].err.substr(0, first_line.size()), first_line);
      EXPECT_TRUE(read_file(dir.file("out.rep")) == header(2, 3, 0, "in.dat", "out.rep"))
          << "the report holds other records than its first five";
    }
    EXPECT_EQ(routines(r[0].err), routines(r[1].err));
    EXPECT_FALSE(routines(r[0].err).empty());
  }
}

// 70 000 points (1, 2) with k = 1: the engine refuses the run (ifault 3), every point keeps
// cluster 1 with 0 as its second, and both centre records show the mean (1, 2) of 70 000 points.
constexpr int kManyPoints = 70000;
std::string many_points_report() {
  const std::string centre = " ," + real_item(1) + " ," + real_item(2);
  std::string report = header(2, 1, 0, "in.dat", "out.rep") +
                       lines({" *A3, m=" + field(kManyPoints), " *I0 NC and init C",
                              field(kManyPoints) + centre, " *B0, ifault=" + field(3),
                              " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)"});
  for (int i = 1; i <= kManyPoints; ++i) {
    report += field(i) + " ," + field(1) + " ," + field(0) + "\r\n";
  }
  return report + lines({" *B3 k, NC(k) Cluster sizes, Cluster means",
                         field(1) + " ," + field(kManyPoints) + centre});
}

std::string many_points() {
  std::string data;
  for (int i = 0; i < kManyPoints; ++i) data += "1 2\n";
  return data;
}

TEST(ManyPointRecords, ReportAsTheLayoutRulesGiveIt) {
  const std::string expected = many_points_report();
  for (const bool one : {false, true}) {
    SCOPED_TRACE(one ? "one processor" : "two processors");
    TempDir dir;
    write_file(dir.file("in.dat"), many_points());
    const ProgramResult r = run_program(kProgram, dir.path(), "2 1 0 in.dat out.rep\n",
                                        RunOptions{.one_processor = one});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.file("out.rep")) == expected) << "the report differs";
  }
}

// A file-size limit of 2000 blocks (1 024 000 bytes) stops the writes among the point records:
// the report holds every whole line that fits, and the run ends with 38 and the system's text.
TEST(ManyPointRecords, WriteFailureHalfWay) {
  constexpr size_t kLimit = 2000 * 512;
  const std::string expected = many_points_report();
  const std::string fits = expected.substr(0, expected.rfind("\r\n", kLimit - 2) + 2);
  for (const bool one : {false, true}) {
    SCOPED_TRACE(one ? "one processor" : "two processors");
    TempDir dir;
    write_file(dir.file("in.dat"), many_points());
    write_file(dir.file("params"), "2 1 0 in.dat out.rep\n");
    const int in = ::open(dir.file("params").c_str(), O_RDONLY | O_CLOEXEC);
    const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Process run(Launch{.program = "/bin/sh",
                       .args = {"-c", "ulimit -f 2000 || exit 77; exec \"$0\"", kProgram},
                       .directory = dir.path(),
                       .input = in,
                       .error = err,
                       .one_processor = one});
    ::close(in);
    ::close(err);
    const int status = run.wait();
    if (exited_with(status, 77)) GTEST_SKIP() << "the shell cannot limit the file size";
    EXPECT_TRUE(exited_with(status, 38)) << "wait status " << status;
    const std::string first_lines = "forrtl: File too large\r\nforrtl: severe (38): error during "
                                    "write, unit 2, file " + dir.file("out.rep") + "\r\n";
    EXPECT_EQ(read_file(dir.file("err")).substr(0, first_lines.size()), first_lines);
    const std::string report = read_file(dir.file("out.rep"));
    EXPECT_EQ(report.size(), fits.size());
    EXPECT_TRUE(report == fits) << "the report is not the lines that fit";
  }
}

}  // namespace
}  // namespace as136::testing
