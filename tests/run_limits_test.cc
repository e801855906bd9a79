// Whole runs under the limits of the process: open descriptors and memory.
//
// Expected reports are worked by hand from the record layout (as136_test.cc): a text item
// opening a line gets one leading blank, integers take 12 characters and reals 15.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

std::string lines(std::initializer_list<std::string> records) {
  std::string text;
  for (const std::string& record : records) text += record + "\r\n";
  return text;
}

std::string name_item(const std::string& name) { return name + std::string(255 - name.size(), ' '); }

std::string field(long long v) {
  const std::string s = std::to_string(v);
  return std::string(s.size() < 12 ? 12 - s.size() : 0, ' ') + s;
}

std::string header(long long n, long long k, long long iter, const std::string& infile,
                   const std::string& outfile) {
  return lines({" *A0,  Applied statistics Algorithm 136 (JVX ver.)",
                " *A1a, n=" + field(n) + " , k=" + field(k) + " , iter=" + field(iter),
                " *A1b, outrecsize=        1024", " *A2a, infile=" + name_item(infile),
                " *A2b, outfile=" + name_item(outfile)});
}

// n = 1, k = 2 over the points 1, 2, 10, 11 (worked in as136_test.cc): {1, 2} and {10, 11}.
const std::string kFourPoints = "1\n2\n10\n11\n";
std::string four_points_report(const std::string& infile, const std::string& outfile) {
  return header(1, 2, 10, infile, outfile) +
         lines({" *A3, m=           4", " *I0 NC and init C", "           2 ,   5.500000    ",
                "           2 ,   6.500000    ", " *B0, ifault=           0",
                " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)",
                "           1 ,           1 ,           2", "           2 ,           1 ,           2",
                "           3 ,           2 ,           1", "           4 ,           2 ,           1",
                " *B3 k, NC(k) Cluster sizes, Cluster means",
                "           1 ,           2 ,   1.500000    ",
                "           2 ,           2 ,   10.50000    "});
}

struct Finished {
  int wait_status = -1;
  std::string out;
  std::string err;
};

// Runs `shell` ("$0" is the program) in `dir`, standard input a pipe that receives `input` and
// is then closed, standard output and error caught in .stdout and .stderr.
Finished run_through_pipe(const std::string& dir, const std::string& shell,
                          const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out = ::open((dir + "/.stdout").c_str(), flags, 0644);
  const int err = ::open((dir + "/.stderr").c_str(), flags, 0644);
  Process run(Launch{.program = "/bin/sh",
                     .args = {"-c", shell, kProgram},
                     .directory = dir,
                     .input = in[0],
                     .output = out,
                     .error = err});
  ::close(in[0]);
  ::close(out);
  ::close(err);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Finished f;
  f.wait_status = run.wait();
  f.out = read_file(dir + "/.stdout");
  f.err = read_file(dir + "/.stderr");
  return f;
}

// ---- Open descriptors

// Five descriptors: the three standard streams and two more. Standard input from a pipe is
// looked into through a private pipe, which takes both; the files to connect get them back, and
// standard input is read a byte at a time from then on. The bytes looked at ahead and not used
// are read again: the points after the parameters on CONIN$, or the input after the statement,
// which is left to the next reader.
TEST(DescriptorLimit, LookAheadGivesItsPipeBackToTheFiles) {
  struct Case {
    const char* name;
    std::string input;
    std::string data_file;  // written into the directory when not empty
    std::string infile;
    std::string rest;       // what the next reader of standard input (cat) gets
  };
  const Case cases[] = {
      {"points on CONIN$", "1 2 10 CONIN$ r.rep\n" + kFourPoints, "", "CONIN$", ""},
      {"a data file, the input going on", "1 2\n10 d.dat r.rep\nthe next reader's line\n",
       kFourPoints, "d.dat", "the next reader's line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.data_file.empty()) write_file(dir / "d.dat", c.data_file);
    const Finished f = run_through_pipe(
        dir.path(), "ulimit -n 5 || exit 77; \"$0\"; s=$?; cat; exit $s", c.input);
    if (exited_with(f.wait_status, 77)) GTEST_SKIP() << "the shell cannot limit descriptors";
    EXPECT_TRUE(exited_with(f.wait_status, 0)) << "wait status " << f.wait_status << ": " << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(read_file(dir / "r.rep"), four_points_report(c.infile, "r.rep"));
    EXPECT_EQ(f.out, c.rest);
  }
}

// Four descriptors leave room for no private pipe; a data file and a report need one more than
// that, and the open of the report fails (30) with the system's text.
TEST(DescriptorLimit, TooFewForBothFilesIs30) {
  TempDir dir;
  write_file(dir / "d.dat", kFourPoints);
  const Finished f =
      run_through_pipe(dir.path(), "ulimit -n 4 || exit 77; exec \"$0\"", "1 2 10 d.dat r.rep\n");
  if (exited_with(f.wait_status, 77)) GTEST_SKIP() << "the shell cannot limit descriptors";
  EXPECT_TRUE(exited_with(f.wait_status, 30)) << "wait status " << f.wait_status;
  EXPECT_EQ(first_line(f.err), "forrtl: " + std::string(std::strerror(EMFILE)) + "\r\n");
  EXPECT_EQ(lines_of(f.err).at(1),
            "forrtl: severe (30): open failure, unit 2, file " + (dir / "r.rep") + "\r\n");
}

}  // namespace
}  // namespace as136::testing
