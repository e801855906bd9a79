/*
 * Does the work the tests share: files and directories, child processes, and the reading of
 * diagnostics. A child is forked either to run a body of the test (run_in_child) or to exec a
 * program (Process), and both are waited for through wait_for_child, which polls against a
 * deadline. What goes wrong in a child before exec reaches the test only as an exit status. The
 * listing helpers work from the runtime's own format texts instead of fixed columns.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/call_listing.h"
#include "runtime/message_catalog.h"

namespace as136::testing {

namespace fs = std::filesystem;

std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> patterns;
  for (const float value : values) patterns.push_back(bits(value));
  return patterns;
}

// A missing file gives the empty string, as an empty one does; file_exists tells the two apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool file_exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

TempDir::TempDir(unsigned mode) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
  pattern += "/as136_test.XXXXXX";
  // mkdtemp writes the chosen name into pattern and makes the directory with mode 0700, hence the
  // chmod below. On failure path_ stays empty, which tells the destructor that there is nothing to
  // remove.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  ::chmod(pattern.c_str(), static_cast<mode_t>(mode));
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // The iterator enters a directory only when it advances past its entry, so permissions added in
  // the loop body are in place before the descent. The top directory gets its own above, or the
  // walk could not begin.
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
    if (entry.is_directory(ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

const std::string& listing_header_line() {
  static const std::string line = [] {
    runtime::MessageBuffer out;
    out.format(runtime::kListingHeaderFormat, {"Image", "PC", "Routine", "Line", "Source"});
    return std::string(out.view());
  }();
  return line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // A last line without a line feed ends at the last character: for "a\nb" the second round has
    // begin 2 and end 2, and takes "b".
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(begin, end + 1 - begin));
    begin = end + 1;
  }
  return lines;
}

std::string first_line(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// Walks the format and the line side by side: a character outside a conversion must match exactly,
// and a conversion takes a stretch of the line as one field. The precision is skipped because the
// width alone sets the length: "%-4.4s" on "ab  c" takes "ab  " and leaves at on the c.
std::optional<std::vector<std::string>> listing_call_fields(std::string_view line) {
  const std::string_view format = runtime::kListingLineFormat;
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t f = 0; f < format.size();) {
    if (format[f] != '%') {
      if (at >= line.size() || line[at] != format[f]) return std::nullopt;
      ++at;
      ++f;
      continue;
    }
    // "%" ["-"] width ["." precision] conversion
    ++f;
    if (format[f] == '-') ++f;
    size_t width = 0;
    while (std::isdigit(static_cast<unsigned char>(format[f]))) {
      width = width * 10 + static_cast<size_t>(format[f++] - '0');
    }
    if (format[f] == '.') {
      ++f;
      while (std::isdigit(static_cast<unsigned char>(format[f]))) ++f;
    }
    const char conversion = format[f++];
    size_t length = width;
    // For %X the width is only a minimum, so under a width of 8 an address of 9 digits is taken
    // whole, and one of 7 is refused.
    if (conversion == 'X') {
      length = 0;
      const auto is_digit_shown = [&](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
      };
      while (at + length < line.size() && is_digit_shown(line[at + length])) ++length;
      if (length < width) return std::nullopt;
    } else if (width == 0) {  // the last field runs to the line end
      // The line feed is not part of the field; it stays unread for the format's next character to
      // match.
      const size_t end = line.find('\n', at);
      if (end == std::string_view::npos) return std::nullopt;
      length = end - at;
    }
    if (at + length > line.size()) return std::nullopt;
    fields.emplace_back(line.substr(at, length));
    at += length;
  }
  // Text left over once the format is used up means that the line has another layout.
  if (at != line.size()) return std::nullopt;
  return fields;
}

std::string padded(std::string_view text, size_t width) {
  std::string field(text.substr(0, width));
  field.resize(width, ' ');
  return field;
}

int wait_for_child(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = -1;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    // An interrupted poll is no failure: it goes on to the deadline check and is tried again.
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "child " << pid << " still running after " << deadline.count()
                    << " ms: killed";
      ::kill(pid, SIGKILL);
      // The killed child must still be reaped, or it would stay behind as a zombie. SIGKILL cannot
      // be caught or ignored, so this wait needs no deadline of its own.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ChildOutcome run_in_child(const std::function<void(int channel)>& body) {
  ChildOutcome outcome;
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return outcome;
  }
  if (pid == 0) {
    ::close(channel[0]);
    ::dup2(channel[1], STDERR_FILENO);
    // The _exit after the body skips the exit handlers and stream buffers copied from the parent,
    // which would otherwise run or be flushed a second time.
    body(channel[1]);
    ::_exit(0);
  }
  ::close(channel[1]);
  // The pipe is read to its end in a thread of its own, so that the wait keeps its deadline.
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(channel[0], chunk, sizeof chunk);
      if (n > 0) {
        outcome.output.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });
  outcome.wait_status = wait_for_child(pid);
  // The reader stops when the last write end of the pipe is closed, which is why the parent closed
  // its own. Until the join the thread may still append to outcome.output, so the join must come
  // before the return.
  reader.join();
  ::close(channel[0]);
  return outcome;
}

// The code means something only after a normal exit, so that is checked first. The -1 of a failed
// wait matches neither this nor killed_by.
bool exited_with(int wait_status, int code) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

bool killed_by(int wait_status, int signal) {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal;
}

int processors_at_hand() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

Process::Process(const Launch& launch) {
  std::vector<std::string> argv_text = {launch.program};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not grow or change from here until execv.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Close-on-exec holds for this descriptor but not for the copies dup2 makes, so the program
  // inherits just the standard streams.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  // Up to execv the child is a copy of the test. Each failure must end in _exit, since returning
  // would run the rest of the test twice.
  if (pid_ == 0) {
    ::dup2(launch.input >= 0 ? launch.input : null_fd, STDIN_FILENO);
    ::dup2(launch.output >= 0 ? launch.output : null_fd, STDOUT_FILENO);
    ::dup2(launch.error >= 0 ? launch.error : null_fd, STDERR_FILENO);
    // The signals that end a run must start from their default actions, whatever the test
    // runner set.
    for (const int s : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTERM, SIGXCPU}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.address_space != 0) {
      // Setting the hard limit along with the soft one keeps an unprivileged program from raising
      // it again. The limit lasts through execv.
      const struct rlimit limit = {launch.address_space, launch.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kCannotSwitchUser);
    }
    if (launch.one_processor) {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(127);
      // The lowest processor of the present mask is taken: a process confined to 2 and 3 gets 2.
      // The new mask also lasts through execv.
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(127);
    }
    if (launch.unprivileged && ::geteuid() == 0) {
      const gid_t nobody = 65534;
      // Groups go first and the user last: once the user id is given up, the process may no longer
      // change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(kCannotSwitchUser);
      }
    }
    // Done after the switch of user, so that the directory is entered with that user's
    // permissions.
    if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
}

Process::~Process() {
  // A child already waited for must not be signalled: its number may have passed to another
  // process.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

int Process::wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0 || waited_) return -1;
  // Set before the wait, which reaps the child even when the deadline passes. A second call then
  // returns -1, and the destructor leaves the number alone.
  waited_ = true;
  return wait_for_child(pid_, deadline);
}

void keep_own_descriptors_from_children() {
  std::vector<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd > STDERR_FILENO) open.push_back(fd);
  }
  // The list was gathered first because reading the directory takes a descriptor too. That one is
  // closed by now, so F_GETFD fails for it and it is passed over.
  for (const int fd : open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string write_control(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const ssize_t written = ::write(fd, text.data(), text.size());
  // Saved at once, because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) return path + ": " + std::strerror(error);
  return "";
}

bool signal_blocked_in(pid_t pid, int sig) {
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  const std::string exe_path = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code error;
  const fs::path this_program = fs::read_symlink("/proc/self/exe", error);
  // 500 tries with a pause of 10 ms each make the five seconds.
  for (int tries = 0; tries < 500; ++tries) {
    // Until it has started the program, the child is a copy of this process, whose signal mask
    // says nothing (under ThreadSanitizer a fork starts with every signal blocked).
    if (fs::read_symlink(exe_path, error) == this_program) {
      ::usleep(10000);
      continue;
    }
    std::istringstream status(read_file(status_path));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
        // The mask is hexadecimal and follows the 7 characters of the label; strtoull skips the
        // blanks between. Signal n is bit n - 1, so SIGINT, number 2, is blocked when the mask has
        // 0x2.
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (mask & (1ULL << (sig - 1))) return true;
      }
    }
    ::usleep(10000);
  }
  return false;
}

}  // namespace as136::testing
