// One standard stream named as both the data file and the report: the header records are
// written to it, and then reading the points from it (or, for standard input, writing the
// first record to it) fails as the stream's descriptor refuses the other direction. Nothing the
// run reads can be overwritten this way. A report on a standard stream that reaches a file the
// run reads under another name is still refused (47). Expected reports are worked by hand from
// the record layout (as136_test.cc).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/report_text.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

// The first two lines of a diagnostic after a failure of the system call with `error`.
std::string failure_lines(int error, int number, const std::string& text) {
  return "forrtl: " + std::string(std::strerror(error)) + "\r\nforrtl: severe (" +
         std::to_string(number) + "): " + text + "\r\n";
}

std::string first_lines(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t i = 0; i < count && end != std::string::npos; ++i) {
    end = text.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  return text.substr(0, end);
}

// Standard streams in regular files: standard input from a file holding the parameters,
// standard output and standard error written to files (ProgramChild).
TEST(SameStandardStream, HeaderWrittenThenTheOtherDirectionFails) {
  struct Case {
    const char* parameters;
    int status;
    std::string out;        // standard output
    std::string err_start;  // the first lines of standard error
  };
  const Case cases[] = {
      {"1 2 10 CON CON\n", 39, header(1, 2, 10, "CON", "CON"),
       failure_lines(EBADF, 39, "error during read, unit 1, file CON")},
      // Any letter case, and either name of standard output.
      {"1 2 10 con CONOUT$\n", 39, header(1, 2, 10, "con", "CONOUT$"),
       failure_lines(EBADF, 39, "error during read, unit 1, file con")},
      {"1 2 10 User cON\n", 39, header(1, 2, 10, "User", "cON"),
       failure_lines(EBADF, 39, "error during read, unit 1, file User")},
      // Standard error: the header records land before the diagnostic.
      {"0 0 0 ERR ERR\n", 39, "",
       header(0, 0, 0, "ERR", "ERR") +
           failure_lines(EBADF, 39, "error during read, unit 1, file ERR")},
      // Standard input, read from a file: the first record cannot be written to it.
      {"1 2 10 CONIN$ CONIN$\n1\n2\n", 38, "",
       failure_lines(EBADF, 38, "error during write, unit 2, file CONIN$")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    TempDir dir;
    const ProgramResult r = run_program(kProgram, dir.path(), c.parameters);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(first_lines(r.err, lines_of(c.err_start).size()), c.err_start);
    EXPECT_EQ(lines_of(r.err).at(lines_of(c.err_start).size()), listing_header_line());
    EXPECT_EQ(read_file(dir / ".stdin"), c.parameters) << "standard input was written";
  }
}

// Standard output a pipe, standard input a pipe: the same, through pipes' ends.
TEST(SameStandardStream, ThroughPipes) {
  struct Case {
    const char* parameters;
    int status;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {"1 2 10 CON CON\n", 39, header(1, 2, 10, "CON", "CON"),
       failure_lines(EBADF, 39, "error during read, unit 1, file CON")},
      {"1 2 10 CONIN$ CONIN$\n", 38, "",
       failure_lines(EBADF, 38, "error during write, unit 2, file CONIN$")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    TempDir dir;
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Process run(Launch{.program = kProgram,
                       .directory = dir.path(),
                       .input = in[0],
                       .output = out[1],
                       .error = err});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    const std::string parameters = c.parameters;
    ASSERT_EQ(::write(in[1], parameters.data(), parameters.size()),
              static_cast<ssize_t>(parameters.size()));
    // Held open until the run ends: its end would be an end of input of its own.
    std::string delivered;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      delivered.append(chunk, static_cast<size_t>(n));
    }
    const int status = run.wait();
    ::close(in[1]);
    ::close(out[0]);
    EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << status;
    EXPECT_EQ(delivered, c.out);
    const std::string error_output = read_file(dir / ".stderr");
    EXPECT_EQ(first_lines(error_output, 2), c.err_start);
  }
}

// Standard output appended to the data file: the report on CON is the data file under another
// name, refused with 47 before anything is written.
TEST(SameStandardStream, OutputAppendedToTheDataFileStillRefused) {
  TempDir dir;
  const std::string points = "1\n2\n10\n11\n";
  write_file(dir / "d.dat", points);
  write_file(dir / ".stdin", "1 2 10 d.dat CON\n");
  const int in = ::open((dir / ".stdin").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "d.dat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Process run(Launch{.program = kProgram,
                     .directory = dir.path(),
                     .input = in,
                     .output = out,
                     .error = err});
  ::close(in);
  ::close(out);
  ::close(err);
  const int status = run.wait();
  EXPECT_TRUE(exited_with(status, 47)) << "wait status " << status;
  EXPECT_EQ(first_line(read_file(dir / ".stderr")),
            "forrtl: severe (47): write to READONLY file, unit 2, file CON\r\n");
  EXPECT_EQ(read_file(dir / "d.dat"), points);
}

}  // namespace
}  // namespace as136::testing
