// Runs ended from outside: termination requests (SIGTERM, SIGXCPU) and console events (SIGINT,
// SIGQUIT, SIGHUP) sent at moments picked at random within each stage of a run (reading the
// points, clustering, writing the point records); a run blocked writing to a pipe nobody reads;
// the CPU-time limit itself; and the requests ignored from the start.
//
// A signal sent at a random moment is aimed at a run seen at work: the run is stopped (SIGSTOP)
// at that moment, /proc shows it stopped and its report shows the stage it is in and the work
// it has left, and only then is the signal sent and the run continued. A run that had gone past
// the stage, or too near its end, is tried again with an earlier moment; so every signal sent
// counts, and each must end its run by the signal (the signal's status and diagnostic, or none
// for a termination request; no core dump) with a report that is the run's own report cut after
// a whole record.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kProgram = AS136_PROGRAM;

// Runs go through the shell with core files allowed, so that a run that dumped core would show in
// its status.
const char kAllowCores[] = "ulimit -c unlimited 2>/dev/null; exec \"$0\"";

constexpr int kClusters = 5;
const std::string kParameters = "4 5 100 in.dat out.rep\n";

// Records before each stage: records 1 to 5 come before the points are read; *A3, *I0 and the k
// initial centres before the clustering; *B0, *B1 and *B2 before the point records.
constexpr int kRecordsBeforeReading = 5;
constexpr int kRecordsBeforeClustering = 7 + kClusters;
constexpr int kRecordsBeforeWriting = 10 + kClusters;

#if defined(AS136_SANITIZE) || defined(AS136_TSAN)
constexpr int kPoints = 40000;  // the sanitizers make every run several times slower
#else
constexpr int kPoints = 150000;
#endif

// kPoints points of 4 coordinates around four centres, from a fixed sequence: enough work for
// each stage to last a while, the clustering several passes.
std::string make_points() {
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / static_cast<double>(uint64_t{1} << 53);
  };
  const double centres[4][4] = {{0, 0, 0, 0}, {3, 3, 3, 3}, {0, 3, 0, 3}, {3, 0, 3, 0}};
  std::string text;
  text.reserve(static_cast<size_t>(kPoints) * 36);
  char line[96];
  for (int i = 0; i < kPoints; ++i) {
    const double* c = centres[i % 4];
    const int length =
        std::snprintf(line, sizeof line, "%.4f %.4f %.4f %.4f\n", c[0] + 2 * next(),
                      c[1] + 2 * next(), c[2] + 2 * next(), c[3] + 2 * next());
    text.append(line, static_cast<size_t>(length));
  }
  return text;
}

enum Stage { kReading, kClustering, kWriting, kFinished };
const char* const kStageNames[] = {"reading", "clustering", "writing", "finished"};

// Whole records (CR LF ends) among the first bytes of the file at `path`: enough to see which
// stage the run has reached, without reading the point records.
int records_begun(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char head[8192];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  int records = 0;
  for (ssize_t i = 1; i < got; ++i) records += head[i - 1] == '\r' && head[i] == '\n';
  return records;
}

// The stage the run was in when it ended, from the number of whole records its report holds:
// *A3 ends the reading, *B0 the clustering (the initial partition with it).
Stage stage_of(size_t records, size_t whole_records) {
  if (records >= whole_records) return kFinished;
  if (records < kRecordsBeforeReading + 1) return kReading;
  if (records < kRecordsBeforeWriting - 2) return kClustering;
  return kWriting;
}

size_t count_records(const std::string& text) {
  size_t records = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    ++records;
  }
  return records;
}

bool still_running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Waits (polling the report) until the run has written `records` records, or has ended.
void wait_for_records(const std::string& report, pid_t pid, int records) {
  const auto deadline = Clock::now() + kChildDeadline;
  while (records_begun(report) < records && still_running(pid)) {
    ASSERT_LT(Clock::now(), deadline) << "the run did not reach record " << records;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

struct Ended {
  int wait_status = -1;
  std::string out;
  std::string err;
  std::string report;
};

// One run in `dir` (holding in.dat), its parameters from a file and its output streams in files,
// started through `shell` ("$0" is the program).
class ProgramRun {
 public:
  ProgramRun(const std::string& dir, const std::string& parameters, const std::string& shell = kAllowCores)
      : dir_(dir) {
    write_file(dir + "/.parameters", parameters);
    const int in = ::open((dir + "/.parameters").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((dir + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    process_ = std::make_unique<Process>(Launch{.program = "/bin/sh",
                                                .args = {"-c", shell, kProgram},
                                                .directory = dir,
                                                .input = in,
                                                .output = out,
                                                .error = err});
    ::close(in);
    ::close(out);
    ::close(err);
  }

  pid_t pid() const { return process_->pid(); }

  Ended wait() {
    Ended e;
    e.wait_status = process_->wait();
    e.out = read_file(dir_ + "/.stdout");
    e.err = read_file(dir_ + "/.stderr");
    e.report = read_file(dir_ + "/out.rep");
    return e;
  }

 private:
  std::string dir_;
  std::unique_ptr<Process> process_;
};

struct SignalCase {
  const char* name;
  int signal;
  const char* word;  // the console event's word in message 200; "" for none
  int exit_status;   // -1: the process dies of the signal itself
};

const SignalCase kTerminate = {"SIGTERM", SIGTERM, "", -1};
const SignalCase kCpuLimit = {"SIGXCPU", SIGXCPU, "", -1};
const SignalCase kInterrupt = {"SIGINT", SIGINT, "control-C", -1};
const SignalCase kBreak = {"SIGQUIT", SIGQUIT, "control-BREAK", 1};
const SignalCase kClose = {"SIGHUP", SIGHUP, "window-CLOSE", 2};

// The run ended by `c`'s signal, as the header says; nothing on standard output either way.
void expect_ended_by(const Ended& e, const SignalCase& c) {
  EXPECT_EQ(e.out, "");
  if (c.exit_status < 0) {
    EXPECT_TRUE(killed_by(e.wait_status, c.signal)) << "wait status " << e.wait_status;
  } else {
    EXPECT_TRUE(exited_with(e.wait_status, c.exit_status)) << "wait status " << e.wait_status;
  }
  EXPECT_FALSE(WIFSIGNALED(e.wait_status) && WCOREDUMP(e.wait_status)) << "a core was dumped";
  if (*c.word == '\0') {
    EXPECT_EQ(e.err, "");
    return;
  }
  const std::vector<std::string> err = lines_of(e.err);
  ASSERT_GE(err.size(), 2u) << e.err;
  EXPECT_EQ(err[0], std::string("forrtl: error (200): program aborting due to ") + c.word +
                        " event\r\n");
  EXPECT_EQ(err[1], listing_header_line());
  int diagnostics = 0;
  for (const std::string& line : err) diagnostics += line.rfind("forrtl:", 0) == 0;
  EXPECT_EQ(diagnostics, 1) << e.err;
}

// A run sent a signal while it was at work: it ended by the signal, its report the start of the
// run's own, cut after a whole record. Returns the stage the run was in when it ended.
Stage check_ending(const Ended& e, const SignalCase& c, const std::string& whole) {
  expect_ended_by(e, c);
  EXPECT_TRUE(e.report.ends_with("\r\n")) << "the report ends in part of a record";
  EXPECT_TRUE(whole.starts_with(e.report)) << "the report is not the run's own";
  return stage_of(count_records(e.report), count_records(whole));
}

// Whether every thread of process `pid` is stopped, as /proc shows it (a process that has
// ended is not).
bool all_threads_stopped(pid_t pid) {
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string stat = read_file(task.path().string() + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'T') {
      return false;
    }
    any = true;
  }
  return any && !error;
}

// The stages of a run timed from outside, from its reference run.
struct Reference {
  std::string report;
  Clock::duration stage[3];
};

class Termination : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    points_ = new std::string(make_points());
    reference_ = new Reference;
    TempDir dir;
    write_file(dir / "in.dat", *points_);
    ProgramRun run(dir.path(), kParameters);
    const std::string report = dir / "out.rep";
    const int marks[] = {kRecordsBeforeReading, kRecordsBeforeClustering, kRecordsBeforeWriting};
    Clock::time_point reached[4];
    for (int stage = 0; stage < 3; ++stage) {
      wait_for_records(report, run.pid(), marks[stage]);
      reached[stage] = Clock::now();
    }
    const Ended e = run.wait();
    reached[3] = Clock::now();
    ASSERT_TRUE(exited_with(e.wait_status, 0)) << e.err;
    ASSERT_EQ(e.err, "");
    ASSERT_EQ(count_records(e.report), static_cast<size_t>(11 + 2 * kClusters + kPoints));
    reference_->report = e.report;
    for (int stage = 0; stage < 3; ++stage) {
      reference_->stage[stage] = reached[stage + 1] - reached[stage];
    }
  }

  static void TearDownTestSuite() {
    delete points_;
    delete reference_;
  }

  // `rounds` runs per stage, each sent `c`'s signal at a moment picked at random within the
  // stage's length in the reference run, while the run is seen at work in that stage (see the
  // top of this file).
  void signal_at_random_moments(const SignalCase& c, int rounds) {
    ASSERT_NE(reference_, nullptr);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int marks[] = {kRecordsBeforeReading, kRecordsBeforeClustering, kRecordsBeforeWriting};
    const size_t whole_records = count_records(reference_->report);
    std::map<Stage, int> ended_in;
    for (int stage = 0; stage < 3; ++stage) {
      for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(std::string("sent in the stage of ") + kStageNames[stage]);
        int64_t longest_delay = std::chrono::duration_cast<std::chrono::microseconds>(
                                    reference_->stage[stage]).count();
        for (int attempt = 0;; ++attempt) {
          // A run missed twelve times over, its moment halved each time, hangs or races.
          ASSERT_LT(attempt, 12) << "the run was never found at work in its stage";
          TempDir dir;
          write_file(dir / "in.dat", *points_);
          ProgramRun run(dir.path(), kParameters);
          wait_for_records(dir / "out.rep", run.pid(), marks[stage]);
          if (HasFatalFailure()) return;
          // The moment only spreads the signals over the stage; no outcome depends on it.
          std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(longest_delay, 1));
          std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
          ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
          const auto deadline = Clock::now() + kChildDeadline;
          while (still_running(run.pid()) && !all_threads_stopped(run.pid())) {
            ASSERT_LT(Clock::now(), deadline) << "the run did not stop";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          // Seen at work: still in the stage, with a tenth of its point records or more still
          // to write, far more than the moment the signal takes to end the run.
          const size_t written = count_records(read_file(dir / "out.rep"));
          const bool at_work = still_running(run.pid()) &&
                               stage_of(written, whole_records) == static_cast<Stage>(stage) &&
                               written + kPoints / 10 < whole_records;
          if (!at_work) {
            ::kill(run.pid(), SIGCONT);
            run.wait();
            longest_delay /= 2;
            continue;
          }
          ASSERT_EQ(::kill(run.pid(), c.signal), 0);
          ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
          const Ended e = run.wait();
          const Stage ended = check_ending(e, c, reference_->report);
          EXPECT_GE(ended, static_cast<Stage>(stage)) << "the report lost records";
          EXPECT_NE(ended, kFinished);
          ++ended_in[ended];
          break;
        }
        if (HasFailure()) return;
      }
    }
    std::ostringstream tally;
    tally << c.name << ", " << 3 * rounds << " runs, ended while";
    for (int stage = kReading; stage <= kFinished; ++stage) {
      tally << " " << kStageNames[stage] << ": " << ended_in[static_cast<Stage>(stage)];
    }
    std::cout << tally.str() << "\n";
    RecordProperty("tally", tally.str());
  }

  static std::string* points_;
  static Reference* reference_;
};

std::string* Termination::points_ = nullptr;
Reference* Termination::reference_ = nullptr;

TEST_F(Termination, SigtermAtRandomMoments) { signal_at_random_moments(kTerminate, 6); }
TEST_F(Termination, SigxcpuAtRandomMoments) { signal_at_random_moments(kCpuLimit, 6); }
TEST_F(Termination, InterruptAtRandomMoments) { signal_at_random_moments(kInterrupt, 3); }
TEST_F(Termination, BreakAtRandomMoments) { signal_at_random_moments(kBreak, 3); }
TEST_F(Termination, CloseAtRandomMoments) { signal_at_random_moments(kClose, 3); }

// Whether the run's main thread is blocked writing to standard output, where /proc shows system
// calls; elsewhere, that `pipe` is full but for the tail of a page per page.
bool blocked_writing(pid_t pid, int pipe) {
  const int capacity = ::fcntl(pipe, F_GETPIPE_SZ);
  int held = 0;
  if (capacity <= 0 || ::ioctl(pipe, FIONREAD, &held) != 0 || held < capacity / 2) return false;
  std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string fd;
  if (!(call >> number >> fd)) return held >= capacity - capacity / 16;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  const char state = name_end != std::string::npos && name_end + 2 < stat.size()
                         ? stat[name_end + 2] : '?';
  return number == SYS_write && fd == "0x1" && state == 'S';
}

// The report goes to standard output, a pipe nobody reads: once the write blocks, a termination
// request still ends the run at once, by the signal and silently.
TEST(TerminationWhileBlocked, EndsARunWritingToAPipeNobodyReads) {
  const std::string points = make_points();
  for (const SignalCase& c : {kTerminate, kCpuLimit}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "in.dat", points);
    write_file(dir / ".parameters", "4 5 100 in.dat CON\n");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int in = ::open((dir / ".parameters").c_str(), O_RDONLY | O_CLOEXEC);
    const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Process run(Launch{.program = "/bin/sh",
                       .args = {"-c", kAllowCores, kProgram},
                       .directory = dir.path(),
                       .input = in,
                       .output = out[1],
                       .error = err});
    ::close(in);
    ::close(err);
    ::close(out[1]);
    const auto deadline = Clock::now() + kChildDeadline;
    while (!blocked_writing(run.pid(), out[0])) {
      ASSERT_LT(Clock::now(), deadline) << "the run's write never blocked";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    Ended e;
    e.wait_status = run.wait(std::chrono::seconds(20));
    e.err = read_file(dir / ".stderr");
    ::close(out[0]);
    expect_ended_by(e, c);
  }
}

// The CPU-time limit itself (ulimit -t 1) ends a run that reads blank lines from a pipe for ever:
// by SIGXCPU, without a diagnostic or a core dump, the report holding its first five records.
TEST(CpuTimeLimit, EndsTheRunBySigxcpuWithoutACore) {
  ::signal(SIGPIPE, SIG_IGN);  // the run's end closes the pipe fed below
  TempDir dir;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Process run(Launch{.program = "/bin/sh",
                     .args = {"-c", "ulimit -c unlimited 2>/dev/null; ulimit -S -t 1 || exit 77; "
                                    "exec \"$0\"",
                              kProgram},
                     .directory = dir.path(),
                     .input = in[0],
                     .error = err});
  ::close(in[0]);
  ::close(err);
  const std::string parameters = "1 2 10 CONIN$ out.rep\n";
  ASSERT_EQ(::write(in[1], parameters.data(), parameters.size()),
            static_cast<ssize_t>(parameters.size()));
  ASSERT_EQ(::fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
  // Blank lines for as long as the run reads them: each is a record of its own, read and passed
  // over while the first point's value is sought, which keeps the processor busy.
  const std::string blank_lines(4096, '\n');
  const auto deadline = Clock::now() + kChildDeadline;
  while (still_running(run.pid()) && Clock::now() < deadline) {
    if (::write(in[1], blank_lines.data(), blank_lines.size()) < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(in[1]);
  Ended e;
  e.wait_status = run.wait();
  e.err = read_file(dir / ".stderr");
  if (exited_with(e.wait_status, 77)) GTEST_SKIP() << "the shell cannot set a CPU-time limit";
  expect_ended_by(e, kCpuLimit);
  const std::string name = [] {
    std::string item = "CONIN$";
    item.resize(255, ' ');
    return item;
  }();
  const std::string outfile = [] {
    std::string item = "out.rep";
    item.resize(255, ' ');
    return item;
  }();
  EXPECT_EQ(read_file(dir / "out.rep"),
            " *A0,  Applied statistics Algorithm 136 (JVX ver.)\r\n"
            " *A1a, n=           1 , k=           2 , iter=          10\r\n"
            " *A1b, outrecsize=        1024\r\n"
            " *A2a, infile=" + name + "\r\n"
            " *A2b, outfile=" + outfile + "\r\n");
}

// A termination request ignored when the program starts stays ignored: the run goes on and
// finishes once its parameters are complete.
TEST(TerminationIgnored, StaysIgnoredFromTheStart) {
  TempDir dir;
  write_file(dir / "in.dat", "1\n2\n10\n11\n");
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Process run(Launch{.program = "/bin/sh",
                     .args = {"-c", "trap '' TERM XCPU; exec \"$0\"", kProgram},
                     .directory = dir.path(),
                     .input = in[0],
                     .error = err});
  ::close(in[0]);
  ::close(err);
  ASSERT_EQ(::write(in[1], "1 2", 3), 3);  // part of the parameter statement
  // Start-up is over once the shell has started the program and the console signals are
  // blocked; an ignored signal is dropped when it is sent, so both are gone by the time the
  // parameters go on.
  const std::filesystem::path program = std::filesystem::canonical(kProgram);
  const std::string exe = "/proc/" + std::to_string(run.pid()) + "/exe";
  const auto deadline = Clock::now() + kChildDeadline;
  std::error_code error;
  while (std::filesystem::read_symlink(exe, error) != program) {
    ASSERT_LT(Clock::now(), deadline) << "the shell did not start the program";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(signal_blocked_in(run.pid(), SIGINT));
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(run.pid(), SIGXCPU), 0);
  ASSERT_EQ(::write(in[1], " 10 in.dat out.rep\n", 19), 19);
  ::close(in[1]);
  const int status = run.wait();
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status << ": "
                                      << read_file(dir / ".stderr");
  EXPECT_EQ(count_records(read_file(dir / "out.rep")), size_t{11 + 2 * 2 + 4});
}

}  // namespace
}  // namespace as136::testing
