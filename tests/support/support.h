// What the tests share: files and temporary directories, child processes with deadlines, the
// text of diagnostics, bit patterns, and skips that CTest shows as skips.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace as136::testing {

// ---- Values

inline uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }
inline uint64_t bits(double value) { return std::bit_cast<uint64_t>(value); }
std::vector<uint32_t> bits(const std::vector<float>& values);

// The numbers the run gives its data file and report file, for tests that connect units of
// their own the same way.
inline constexpr int32_t kDataUnit = 1;
inline constexpr int32_t kReportUnit = 2;

// ---- Files

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp) with mode `mode`, removed with everything in it,
// directories left without permissions included. A directory that cannot be made fails the test.
class TempDir {
 public:
  explicit TempDir(unsigned mode = 0755);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return file(name); }

 private:
  std::string path_;
};

// ---- Diagnostics

// The header line of the call listing, laid out by the listing's own format.
const std::string& listing_header_line();

// The lines of `text`, each with its line feed (a last line without one as it stands).
std::vector<std::string> lines_of(const std::string& text);

// The first line of `text` with its line feed.
std::string first_line(const std::string& text);

// The fields of a call line of the listing (module, address, routine, line, source) as they stand
// in it, padding included, read by the listing's own line format; nullopt when the line does not
// follow it. An address has at least the digits its conversion asks for, upper-case hexadecimal.
std::optional<std::vector<std::string>> listing_call_fields(std::string_view line);

// `text` cut or padded with blanks to `width` characters, as a "%-W.Ws" field shows it.
std::string padded(std::string_view text, size_t width);

// ---- Child processes. Every wait has a deadline: a child that outlives it is killed and the
// test fails, so that a hang costs one test, not the whole run.

inline constexpr std::chrono::seconds kChildDeadline{60};

// Waits for child `pid` at most `deadline`. Returns its wait status; on the deadline the child is
// killed, the test fails, and the status is that of the killed child.
int wait_for_child(pid_t pid, std::chrono::milliseconds deadline = kChildDeadline);

struct ChildOutcome {
  int wait_status = -1;
  std::string output;  // what the child wrote to its standard error, or to `channel`
};

// Runs `body` in a forked child, with standard error caught in a pipe that is also handed to the
// body as `channel` (which stays open when the body moves its standard error elsewhere). A body
// that returns ends the child with status 0.
ChildOutcome run_in_child(const std::function<void(int channel)>& body);

bool exited_with(int wait_status, int code);
bool killed_by(int wait_status, int signal);

// A program started in a child process: its arguments, its directory and its standard streams
// (-1: /dev/null), the signals that end a run at their default actions and none blocked.
struct Launch {
  std::string program = {};
  std::vector<std::string> args = {};
  std::string directory = {};  // empty: this process's current directory
  int input = -1;
  int output = -1;
  int error = -1;
  // Run as the unprivileged user (uid and gid 65534) when this process is root; the program and
  // the directory must then be open to that user. A child that cannot switch exits with
  // kCannotSwitchUser.
  bool unprivileged = false;
  rlim_t address_space = 0;  // limit of the child's address space in bytes, 0 for none
  // Run on one processor only (the first this process may run on): whatever the program would
  // hand a second thread, it then does on one.
  bool one_processor = false;
};
inline constexpr int kCannotSwitchUser = 126;

// How many processors this process may run on (its affinity mask).
int processors_at_hand();

class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();  // kills a child not waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child (see wait_for_child); returns its wait status.
  int wait(std::chrono::milliseconds deadline = kChildDeadline);

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Marks every descriptor of this process above standard error close-on-exec, so that none that a
// test runner left open passes on to the programs a test starts (where it would take up a
// descriptor number the program's own would have had).
void keep_own_descriptors_from_children();

// Writes `text` to the control-group file at `path` in one write; the system's error text, or ""
// on success.
std::string write_control(const std::string& path, const std::string& text);

// Waits until process `pid` runs another program than this one (a forked child has started
// the program) and its main thread has signal `sig` blocked, which the program does before it
// starts its console-event thread. Returns false after about five seconds.
bool signal_blocked_in(pid_t pid, int sig);

}  // namespace as136::testing
