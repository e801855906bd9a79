// Injected system-call faults: a small run is made once with every system call it makes logged,
// then once more for each call of the log and each fault that the call can meet, with that one
// call failing (faulty_run.cc). What each fault must do to the run is in one table.
//
// A run that a fault ends must show, on standard error, the system's text for the fault's errno,
// then the numbered diagnostic for the unit the call was made for, then the call listing; a
// failure that concerns no unit (storage that cannot be mapped) shows its diagnostic and the
// listing alone. The report must hold exactly the lines that were complete when the call was
// made, never part of one. A fault that the run gets over (an interruption, a short transfer, a
// lock, a look at standard input or a limit that cannot be had) must leave the report as the run
// without the fault wrote it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "port/system_calls.h"
#include "tests/support/program.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kFaultyRun = AS136_FAULTY_RUN;

const std::string kParameters = "1 2 10 in.dat out.rep\n";
const std::string kPoints = "1\n2\n10\n11\n";

enum class Input { kFile, kPipe };

// One run of faulty_run in `dir` with `parameters` on standard input, logging its calls to `log`
// when it is not empty and failing as `fault` says when that is not empty. The settings reach it
// through the environment, which the child inherits.
ProgramResult run(const std::string& dir, Input input, const std::string& log,
                  const std::string& fault, const std::string& parameters = kParameters) {
  int in = -1;
  if (input == Input::kFile) {
    write_file(dir + "/.stdin", parameters);
    in = ::open((dir + "/.stdin").c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    if (::write(ends[1], parameters.data(), parameters.size()) !=
        static_cast<ssize_t>(parameters.size())) {
      std::abort();
    }
    ::close(ends[1]);
    in = ends[0];
  }
  auto set = [](const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  };
  set("AS136_CALL_LOG", log);
  set("AS136_FAULT", fault);
  // On one processor nothing is handed to a second thread: every call is the run's thread's, in
  // one order, so that the Nth call of a kind is the same call in every run.
  ProgramChild child(kFaultyRun, dir, in, RunOptions{.one_processor = true});
  ::unsetenv("AS136_CALL_LOG");
  ::unsetenv("AS136_FAULT");
  ::close(in);
  return child.wait();
}

// Kinds whose log line ends with what tells their calls apart: the context of a call is then the
// kind and that word ("lseek cur", "mmap stack").
const std::vector<std::string> kKindsWithDetail = {"lseek", "fcntl", "mmap", "getrlimit"};

// Calls on no unit's descriptor, made for the process as a whole: start-up, the point storage,
// the limits, the current directory.
const std::vector<std::string> kProcessCalls = {
    "fcntl getfd", "mmap stack", "mmap anonymous", "mremap", "madvise", "munmap",
    "getrlimit as", "sysinfo",   "getcwd",         "read_system_file"};

// One system call of the unfaulted run, as the log shows it.
struct Call {
  std::string context;  // the kind, and the detail of kKindsWithDetail
  int unit = 0;         // 1, 2 or 5; 0 for kProcessCalls
  long ordinal = 0;     // which call of its kind, from 1
  bool report_exists = false;  // the report file had been created before the call
  size_t report_lines = 0;     // complete lines written to the report before the call
};

std::vector<Call> calls_of(const std::string& log, const std::string& data_path,
                           const std::string& report_path) {
  std::vector<Call> calls;
  std::map<std::string, long> counts;
  // Files are opened by the name the parameters give, relative to the run's directory.
  auto names = [](const std::string& opened, const std::string& path) {
    return opened == path || (!opened.empty() && opened.front() != '/' &&
                              path.size() > opened.size() &&
                              path.compare(path.size() - opened.size() - 1, std::string::npos,
                                           "/" + opened) == 0);
  };
  auto unit_named = [&](const std::string& opened) {
    return names(opened, data_path) ? 1 : names(opened, report_path) ? 2 : 0;
  };
  std::map<long, int> unit_of_fd = {{0, 5}};
  bool report_exists = false;
  size_t report_lines = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, detail;
    long fd = -1;
    fields >> kind >> fd;
    std::getline(fields >> std::ws, detail);
    Call call;
    const bool detailed =
        std::find(kKindsWithDetail.begin(), kKindsWithDetail.end(), kind) != kKindsWithDetail.end();
    call.context = detailed ? kind + " " + detail : kind;
    call.ordinal = ++counts[kind];
    call.report_exists = report_exists;
    call.report_lines = report_lines;
    if (kind == "open") {
      const int unit = unit_named(detail);
      EXPECT_NE(unit, 0) << "a file no unit names was opened: " << line;
      unit_of_fd[fd] = unit;
      report_exists = report_exists || unit == 2;
    }
    if (kind == "pipe2" && fd >= 0) {
      // Standard input from a pipe is looked into through a private pipe of its own: making it,
      // reading the copy back and closing it are part of reading standard input.
      unit_of_fd[fd] = 5;
      unit_of_fd[std::stol(detail)] = 5;
    }
    const bool for_the_process =
        std::find(kProcessCalls.begin(), kProcessCalls.end(), call.context) != kProcessCalls.end();
    if (for_the_process) {
      call.unit = 0;
    } else if (kind == "stat") {
      call.unit = unit_named(detail);
    } else if (unit_of_fd.count(fd) != 0) {
      call.unit = unit_of_fd[fd];
    } else {
      ADD_FAILURE() << "a call on a descriptor of no unit: " << line;
    }
    if (kind == "write" && call.unit == 2) ++report_lines;
    calls.push_back(call);
  }
  return calls;
}

// What a fault does to a run when it strikes a call of one of `contexts` for one of `units`:
// message 0 means that the run gets over it.
struct Rule {
  const char* fault;
  std::vector<std::string> contexts;
  std::vector<int> units;
  int message;
};

// The calls on files and streams, which go on after an interruption.
const std::vector<std::string> kEveryFileCall = {"open",      "close",     "fstat", "stat",
                                                 "flock",     "read",      "tee",   "pread",
                                                 "write",     "lseek cur", "lseek set", "ftruncate"};

const Rule kRules[] = {
    {"EINTR", kEveryFileCall, {1, 2, 5}, 0},
    {"short", {"read", "tee", "pread", "write"}, {1, 2, 5}, 0},
    // The report: every failure to write it, to find where its first line ends or to cut it there.
    {"EIO", {"write", "lseek cur", "ftruncate"}, {2}, 38},
    {"ENOSPC", {"write"}, {2}, 38},
    {"half-then-ENOSPC", {"write"}, {2}, 38},
    // Reading: the data file and standard input alike; putting standard input's offset back
    // after the parameter record is part of reading it.
    {"EIO", {"read", "tee", "pread", "lseek set"}, {1, 5}, 39},
    {"EPIPE", {"pread"}, {5}, 24},
    {"EPIPE", {"read"}, {1}, 39},
    // Standard input that cannot be looked at is read a byte at a time instead.
    {"EIO", {"fstat", "lseek cur"}, {5}, 0},
    {"EIO", {"open", "fstat"}, {1, 2}, 30},
    // A name that cannot be looked up is taken for a plain file and opened as usual.
    {"EIO", {"stat"}, {1, 2}, 0},
    // A file system without locks: the file is used unlocked.
    {"EIO", {"flock"}, {1, 2}, 0},
    {"EIO", {"close"}, {1, 2}, 28},
    // Standard input from a pipe without a private pipe to look through (or with the system's
    // size for it) is read a byte at a time.
    {"EIO", {"pipe2", "fcntl setpipe", "fcntl getpipe"}, {5}, 0},
    {"EIO", {"close"}, {5}, 0},
    // Start-up: a standard stream whose flags cannot be read is left as it is; without an
    // alternate signal stack the run goes on on its own stack.
    {"EIO", {"fcntl getfd"}, {0}, 0},
    {"ENOMEM", {"mmap stack"}, {0}, 0},
    // The point storage.
    {"ENOMEM", {"mmap anonymous", "mremap"}, {0}, 41},
    // Only advice: storage without huge pages works as well.
    {"EIO", {"madvise"}, {0}, 0},
    // A limit that cannot be read is no limit; without the current directory a unit keeps the
    // name as given, which nothing of a run without failures shows.
    {"EIO", {"getrlimit as", "sysinfo", "read_system_file", "getcwd"}, {0}, 0},
    {"ENOENT", {"read_system_file"}, {0}, 0},
};

int errno_of(const std::string& fault) {
  if (fault == "EIO") return EIO;
  if (fault == "EPIPE") return EPIPE;
  if (fault == "ENOMEM") return ENOMEM;
  return ENOSPC;  // ENOSPC and half-then-ENOSPC
}

std::string message_text(int message) {
  switch (message) {
    case 24:
      return "end-of-file during read";
    case 28:
      return "CLOSE error";
    case 30:
      return "open failure";
    case 38:
      return "error during write";
    case 39:
      return "error during read";
    case 41:
      return "insufficient virtual memory";
  }
  return "?";
}

std::string first_lines(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The entries of the program's table of system calls, each named as its kind in the log. The
// offsets must cover the whole table, so that an entry added to it and missing here fails to
// compile instead of dropping out of the walk.
struct TableEntry {
  const char* kind;
  size_t offset;
};
#define AS136_ENTRY(name) TableEntry{#name, offsetof(port::SystemCalls, name)}
constexpr TableEntry kTableEntries[] = {
    AS136_ENTRY(open),      AS136_ENTRY(close),   AS136_ENTRY(fstat),   AS136_ENTRY(stat),
    AS136_ENTRY(flock),     AS136_ENTRY(read),    AS136_ENTRY(tee),     AS136_ENTRY(pread),
    AS136_ENTRY(write),     AS136_ENTRY(lseek),   AS136_ENTRY(ftruncate), AS136_ENTRY(poll),
    AS136_ENTRY(pipe2),     AS136_ENTRY(fcntl),   AS136_ENTRY(mmap),    AS136_ENTRY(mremap),
    AS136_ENTRY(madvise),   AS136_ENTRY(munmap),  AS136_ENTRY(getrlimit), AS136_ENTRY(sysinfo),
    AS136_ENTRY(getcwd),    AS136_ENTRY(read_system_file),
};
#undef AS136_ENTRY

// Kinds that the small run of the walk does not make: the wait on a non-blocking standard input
// (ReaderSystem in reader_test), the growth of the point storage and its huge pages (the larger
// run of FaultsOutsideTheWalk below), and its release, which no run makes (the storage lives
// until the process ends).
constexpr std::string_view kNotInTheWalk[] = {"poll", "mremap", "madvise", "munmap"};

constexpr bool entries_cover_the_table() {
  constexpr size_t kEntrySize = sizeof(port::SystemCalls::open);
  if (std::size(kTableEntries) * kEntrySize != sizeof(port::SystemCalls)) return false;
  for (size_t at = 0; at < sizeof(port::SystemCalls); at += kEntrySize) {
    if (std::none_of(std::begin(kTableEntries), std::end(kTableEntries),
                     [&](const TableEntry& entry) { return entry.offset == at; })) {
      return false;
    }
  }
  return true;
}
static_assert(entries_cover_the_table(), "an entry of the table of system calls is not listed");

class FaultWalk : public ::testing::TestWithParam<Input> {};

TEST_P(FaultWalk, EveryCallOfARunMeetsEveryFault) {
  const Input input = GetParam();
  TempDir base_dir;
  const std::string dir = real_path(base_dir.path());
  const std::string data_path = dir + "/in.dat";
  const std::string report_path = dir + "/out.rep";
  const std::string log_path = dir + "/.calls";

  write_file(data_path, kPoints);
  const ProgramResult clean = run(dir, input, log_path, "");
  ASSERT_TRUE(clean.exited && clean.status == 0) << clean.err;
  ASSERT_EQ(clean.err, "");
  const std::string report = read_file(report_path);
  const std::vector<Call> calls = calls_of(read_file(log_path), data_path, report_path);
  ASSERT_EQ(lines_of(report).size(), calls.back().report_lines) << "one write per record";

  int runs = 0;
  for (const Call& call : calls) {
    for (const Rule& rule : kRules) {
      if (std::find(rule.contexts.begin(), rule.contexts.end(), call.context) == rule.contexts.end() ||
          std::find(rule.units.begin(), rule.units.end(), call.unit) == rule.units.end()) {
        continue;
      }
      const std::string kind = call.context.substr(0, call.context.find(' '));
      const std::string fault = kind + " " + std::to_string(call.ordinal) + " " + rule.fault;
      SCOPED_TRACE(fault + " (unit " + std::to_string(call.unit) + ")");
      ::unlink(report_path.c_str());
      write_file(data_path, kPoints);
      const ProgramResult r = run(dir, input, "", fault);
      ++runs;
      ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
      EXPECT_EQ(r.out, "");
      if (rule.message == 0) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(report_path), report);
        continue;
      }
      EXPECT_EQ(r.status, rule.message);
      const std::vector<std::string> err = lines_of(r.err);
      ASSERT_GE(err.size(), 3u) << r.err;
      if (call.unit == 0) {
        EXPECT_EQ(err[0], "forrtl: severe (" + std::to_string(rule.message) + "): " +
                              message_text(rule.message) + "\r\n");
        EXPECT_EQ(err[1], listing_header_line());
      } else {
        EXPECT_EQ(err[0], "forrtl: " + std::string(std::strerror(errno_of(rule.fault))) + "\r\n");
        const std::string name =
            call.unit == 5 ? "CONIN$" : call.unit == 1 ? data_path : report_path;
        EXPECT_EQ(err[1], "forrtl: severe (" + std::to_string(rule.message) + "): " +
                              message_text(rule.message) + ", unit " +
                              std::to_string(call.unit) + ", file " + name + "\r\n");
        EXPECT_EQ(err[2], listing_header_line());
      }
      EXPECT_EQ(file_exists(report_path), call.report_exists);
      if (call.report_exists) {
        EXPECT_EQ(read_file(report_path), first_lines(report, call.report_lines));
      }
    }
  }
  // Every kind of call in the table took place and met its faults, but for those that depend on
  // what standard input is (tee and the private pipe for a pipe, pread at an offset for a file)
  // and those that this small run does not make (kNotInTheWalk).
  const std::vector<std::string_view> pipe_only = {"tee", "pipe2"};
  for (const TableEntry& entry : kTableEntries) {
    const std::string_view kind = entry.kind;
    const bool pipe_kind = std::find(pipe_only.begin(), pipe_only.end(), kind) != pipe_only.end();
    if ((pipe_kind && input != Input::kPipe) || (kind == "pread" && input != Input::kFile) ||
        std::find(std::begin(kNotInTheWalk), std::end(kNotInTheWalk), kind) !=
            std::end(kNotInTheWalk)) {
      continue;
    }
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
      return c.context.substr(0, c.context.find(' ')) == kind;
    })) << kind;
  }
  EXPECT_GT(runs, static_cast<int>(calls.size()));
}

// Faults of calls that the small run of the walk does not make: the storage of many points grows
// by remapping and asks for huge pages; a diagnostic meets a standard error that cannot be
// written.
struct LargerRunCase {
  const char* name;
  bool data_file;     // false: the data file's directory is missing: the run ends with 29
  const char* fault;
  int status;
  size_t report_lines;  // lines of the report left; SIZE_MAX: the report of the clean run
  bool diagnostic;      // the severe diagnostic is on standard error
};

TEST(FaultsOutsideTheWalk, StorageGrowthAndStandardError) {
  TempDir base_dir;
  const std::string dir = real_path(base_dir.path());
  const std::string data_path = dir + "/in.dat";
  const std::string report_path = dir + "/out.rep";
  // 100 000 points of 16 values: 6.4 MB of storage, past the first mapping (2 MiB) and past the
  // size from which huge pages are asked for (8 MiB) after three remappings.
  std::string points;
  for (int i = 0; i < 100000; ++i) points += i % 2 == 0 ? "0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1\n"
                                                        : "1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0\n";
  const std::string parameters = "16 2 1 in.dat out.rep\n";
  write_file(data_path, points);
  const std::string log_path = dir + "/.calls";
  const ProgramResult clean = run(dir, Input::kFile, log_path, "", parameters);
  ASSERT_TRUE(clean.exited && clean.status == 0) << clean.err;
  const std::string report = read_file(report_path);
  const std::string log = read_file(log_path);
  ::unlink(log_path.c_str());
  for (const char* kind : {"\nmremap ", "\nmadvise "}) {
    EXPECT_NE(log.find(kind), std::string::npos) << kind << " is not made by the larger run";
  }

  const LargerRunCase cases[] = {
      {"storage that cannot grow", true, "mremap 1 ENOMEM", 41, 5, true},
      {"storage that cannot grow later", true, "mremap 3 ENOMEM", 41, 5, true},
      {"huge pages refused", true, "madvise 1 EIO", 0, SIZE_MAX, false},
      // The first write of a run whose data file cannot be had is its diagnostic's.
      {"standard error that cannot be written", false, "write 1 EIO", 29, 0, false},
  };
  for (const LargerRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(report_path.c_str());
    if (c.data_file) write_file(data_path, points);
    const ProgramResult r = run(dir, Input::kFile, "", c.fault,
                                c.data_file ? parameters : "16 2 1 nodir/in.dat out.rep\n");
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.diagnostic) {
      EXPECT_EQ(first_line(r.err), "forrtl: severe (" + std::to_string(c.status) + "): " +
                                       message_text(c.status) + "\r\n");
    } else {
      EXPECT_EQ(r.err, "");
    }
    if (c.report_lines == SIZE_MAX) {
      EXPECT_EQ(read_file(report_path), report);
    } else if (c.report_lines == 0) {
      EXPECT_FALSE(file_exists(report_path));
    } else {
      EXPECT_EQ(read_file(report_path), first_lines(report, c.report_lines));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StandardInput, FaultWalk, ::testing::Values(Input::kFile, Input::kPipe),
                         [](const ::testing::TestParamInfo<Input>& info) {
                           return info.param == Input::kFile ? "FromAFile" : "FromAPipe";
                         });

}  // namespace
}  // namespace as136::testing
