#include "textio/unit.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "port/system_calls.h"
#include "tests/support/support.h"
#include "textio/file_name.h"
#include "textio/messages.h"

namespace as136::textio {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uid_t kUnprivilegedId = 65534;
// A child's report that starts with this could not set up what it was to check.
constexpr std::string_view kSkip = "skip: ";

std::string error_text(int error) { return std::string(std::strerror(error)); }

// Collects the failed checks of a forked child as text.
struct Findings {
  std::string text;
  void expect(bool holds, const std::string& what) {
    if (!holds) text += what + "\n";
  }
};

// Runs `body` in a forked child, so that it may change directory, user or mount namespace
// without touching this process. Returns what the body reported: empty when every check held,
// a text starting with kSkip when the machine could not provide the setting.
std::string run_in_child(const std::function<std::string()>& body) {
  const testing::ChildOutcome outcome = testing::run_in_child([&](int channel) {
    const std::string report = body();
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(channel, report.data() + done, report.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
  });
  std::string report = outcome.output;
  if (!testing::exited_with(outcome.wait_status, 0)) {
    report += "child ended abnormally, wait status " + std::to_string(outcome.wait_status);
  }
  return report;
}

// For a forked child: becomes the unprivileged user when running as root, so that permission
// bits refuse access. Returns an empty string, or the reason why that is impossible.
std::string drop_privileges() {
  if (::geteuid() != 0) return "";
  if (::setgroups(0, nullptr) != 0 ||
      ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
      ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
    return std::string(kSkip) + "root cannot become uid 65534 here: " + error_text(errno);
  }
  return "";
}

// For a forked child: makes `directory` read-only in a private mount namespace. Returns an empty
// string, or the reason why that is impossible.
std::string mount_read_only(const std::string& directory) {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string(kSkip) + "no private mount namespace: " + error_text(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
          0) {
    return std::string(kSkip) + "no read-only bind mount: " + error_text(errno);
  }
  return "";
}

// The checks of every test leave units 1 to 3 unconnected for the next test.
class UnitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t number = 1; number <= 3; ++number) close_unit(number);
  }
  TempDir dir_;
};

TEST_F(UnitTest, MissingFileIsCreatedEmpty) {
  struct Case {
    int32_t record_length;
    int32_t expected_length;
  };
  const Case cases[] = {{0, kDefaultRecordLength}, {-1, kDefaultRecordLength}, {1024, 1024}};
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE("record length " + std::to_string(c.record_length));
    const std::string path = dir_ / ("new" + std::to_string(c.record_length) + ".txt");
    // Padded as a 255-character name item with a leading blank leaves it.
    std::string item = " " + path;
    item.resize(255, ' ');
    ASSERT_EQ(open_unit(2, item, c.record_length), 0);
    const Unit& u = unit(2);
    EXPECT_TRUE(u.connected);
    EXPECT_EQ(u.name, path);
    EXPECT_EQ(u.stream, StreamKind::kFile);
    EXPECT_GE(u.fd, 0);
    EXPECT_FALSE(u.read_only);
    EXPECT_TRUE(u.sink.cut_pending);
    EXPECT_EQ(u.record_length, c.expected_length);
    EXPECT_EQ(u.os_error, 0);
    EXPECT_EQ(::fcntl(u.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::lseek(u.fd, 0, SEEK_CUR), 0);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(close_unit(2), 0);
    EXPECT_FALSE(unit(2).connected);
    EXPECT_TRUE(fs::exists(path));  // closing keeps the file
  }
}

TEST_F(UnitTest, ConnectionFailures) {
  write_file(dir_ / "plain", "x");
  ::mkdir((dir_ / "folder").c_str(), 0755);
  // A socket cannot be opened as a file: the system answers ENXIO.
  const std::string socket_path = dir_ / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::string too_long_component(kMaxUnitNameLength, 'a');
  struct Case {
    std::string label;
    std::string name;
    int message;
    std::string expected_name;  // the name the diagnostic shows
    int os_error;               // only message 30 carries the system's code
  };
  const Case cases[] = {
      {"missing directory", dir_ / "nowhere/data.txt", kFileNotFound, dir_ / "nowhere/data.txt",
       0},
      {"file used as a directory", dir_ / "plain/data.txt", kFileNotFound, dir_ / "plain/data.txt",
       0},
      // A directory refuses to be opened for writing with EISDIR. That is no permission refusal,
      // so there is no read-only fallback (a directory read as text would only fail later, at
      // its first read); it is an open failure whose system text says what is wrong.
      {"directory", dir_ / "folder", kOpenFailure, dir_ / "folder", EISDIR},
      {"directory with slash", dir_ / "folder/", kOpenFailure, dir_ / "folder/", EISDIR},
      // A name meant as a directory, naming a plain file or nothing.
      {"file with slash", dir_ / "plain/", kFileNotFound, dir_ / "plain/", 0},
      {"missing with slash", dir_ / "none/", kFileNotFound, dir_ / "none/", 0},
      {"socket", socket_path, kNoSuchDevice, socket_path, 0},
      // 256 characters, one component longer than any file name may be. Its absolute form is
      // longer than 256 characters, so the name stands as it was given.
      {"component too long", too_long_component, kFileNameError, too_long_component, 0},
      {"embedded NUL", dir_ / "a\0b"s, kFileNameError, dir_ / "a\0b"s, 0},
      // The empty name opens nothing: not the current directory, not a file named blank.
      {"blank name", std::string(255, ' '), kFileNotFound, "", 0},
      {"NUL-filled name", std::string(255, '\0'), kFileNotFound, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(open_unit(1, c.name, 0), c.message);
    const Unit& u = unit(1);
    EXPECT_FALSE(u.connected);
    EXPECT_EQ(u.fd, -1);
    EXPECT_EQ(u.name, c.expected_name);
    EXPECT_EQ(u.os_error, c.os_error) << error_text(u.os_error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(read_file(dir_ / "plain"), "x");
  ::close(listener);
}

TEST_F(UnitTest, StandardStreamNamesConnectWithoutCreatingAnything) {
  struct Case {
    std::string name;
    std::string expected_name;
    StreamKind stream;
    int fd;
  };
  const Case cases[] = {
      {"CON", "CON", StreamKind::kStandardOutput, STDOUT_FILENO},
      {"  con   ", "con", StreamKind::kStandardOutput, STDOUT_FILENO},
      {"ConOut$", "ConOut$", StreamKind::kStandardOutput, STDOUT_FILENO},
      {"user\0\0"s, "user", StreamKind::kStandardOutput, STDOUT_FILENO},
      {"CONIN$", "CONIN$", StreamKind::kStandardInput, STDIN_FILENO},
      {" err", "err", StreamKind::kStandardError, STDERR_FILENO},
  };
  // In a child standing in the empty directory, so that a file wrongly created under the name
  // shows up, and with its standard streams on /dev/null, so that closing one would show.
  const std::string report = run_in_child([&] {
    Findings findings;
    if (::chdir(dir_.path().c_str()) != 0) return "chdir: " + error_text(errno);
    for (int fd = 0; fd <= 2; ++fd) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, fd);
      if (null_fd > 2) ::close(null_fd);
    }
    for (const Case& c : cases) {
      const std::string label = "\"" + c.expected_name + "\": ";
      findings.expect(open_unit(3, c.name, 80) == 0, label + "connects");
      const Unit& u = unit(3);
      findings.expect(u.connected, label + "connected");
      findings.expect(u.name == c.expected_name, label + "name " + u.name);
      findings.expect(u.stream == c.stream, label + "stream");
      findings.expect(u.fd == c.fd, label + "fd " + std::to_string(u.fd));
      findings.expect(!u.read_only && !u.sink.cut_pending, label + "neither read-only nor cut");
      findings.expect(u.record_length == 80, label + "record length");
      findings.expect(close_unit(3) == 0, label + "closes");
      findings.expect(!unit(3).connected, label + "unconnected after close");
      findings.expect(::fcntl(c.fd, F_GETFD) != -1, label + "stream still open after close");
    }
    findings.expect(fs::is_empty(dir_.path()), "nothing created in the current directory");
    return findings.text;
  });
  if (report.starts_with(kSkip)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

TEST_F(UnitTest, RelativeNamesAreMadeAbsolute) {
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  // A current directory so deep that any name in it is longer than 256 characters.
  const std::string deep = std::string(200, 'd') + "/" + std::string(60, 'd');
  fs::create_directories(dir_ / deep);
  struct Case {
    std::string current_directory;  // within the temporary directory
    std::string name;
    std::string expected_name;  // within the temporary directory, or as it stands when too long
    std::string created;        // the file that must exist afterwards
  };
  const Case cases[] = {
      {".", "data.txt", "/data.txt", "data.txt"},
      {".", "  ./sub//a.txt  ", "/sub/a.txt", "sub/a.txt"},
      {".", "sub/../b.txt", "/b.txt", "b.txt"},
      {"sub", "../c.txt", "/c.txt", "c.txt"},
      {deep, "e.txt", "e.txt", deep + "/e.txt"},
  };
  const std::string report = run_in_child([&] {
    Findings findings;
    std::error_code error;
    const std::string physical = fs::canonical(dir_.path(), error).string();
    for (const Case& c : cases) {
      const std::string label = "\"" + c.name + "\" in " + c.current_directory + ": ";
      if (::chdir((dir_ / c.current_directory).c_str()) != 0) return label + error_text(errno);
      const std::string expected =
          c.expected_name.starts_with('/') ? physical + c.expected_name : c.expected_name;
      findings.expect(open_unit(1, c.name, 0) == 0, label + "connects");
      findings.expect(unit(1).name == expected, label + "name " + unit(1).name);
      findings.expect(close_unit(1) == 0, label + "closes");
      findings.expect(fs::exists(dir_ / c.created), label + "creates " + c.created);
    }
    return findings.text;
  });
  EXPECT_EQ(report, "");
}

// The name is made absolute by its text alone, but the file opened is the one the system finds
// from the name as given: ".." after a symbolic link leads back into where the link points.
TEST_F(UnitTest, FileOpenedIsTheOneTheSystemResolves) {
  fs::create_directories(dir_ / "real/sub");
  fs::create_symlink("real/sub", dir_ / "lnk");
  write_file(dir_ / "real/d.txt", "1 2\n");
  const std::string report = run_in_child([&] {
    Findings findings;
    if (::chdir(dir_.path().c_str()) != 0) return "chdir: " + error_text(errno);
    std::error_code error;
    const std::string physical = fs::canonical(dir_.path(), error).string();
    findings.expect(open_unit(1, "lnk/../d.txt", 0) == 0, "through the link: connects");
    findings.expect(unit(1).name == physical + "/d.txt", "through the link: name " + unit(1).name);
    struct stat opened, real;
    findings.expect(::fstat(unit(1).fd, &opened) == 0 && ::stat("real/d.txt", &real) == 0 &&
                        opened.st_ino == real.st_ino,
                    "through the link: real/d.txt opened");
    findings.expect(close_unit(1) == 0, "through the link: closes");
    // The missing directory is looked at now: nothing is created in its parent.
    findings.expect(open_unit(1, "missing/../e.txt", 0) == kFileNotFound, "missing: 29");
    findings.expect(unit(1).name == physical + "/e.txt", "missing: name " + unit(1).name);
    findings.expect(!fs::exists("d.txt") && !fs::exists("e.txt"), "nothing created");
    return findings.text;
  });
  EXPECT_EQ(report, "");
}

TEST_F(UnitTest, SecondConnectionOfAFileIsReadOnly) {
  const std::string path = dir_ / "points.txt";
  const std::string content = "1.0 2.0\r\n3.0 4.0\r\n";
  write_file(path, content);
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);

  ASSERT_EQ(open_unit(1, path, 0), 0);
  EXPECT_FALSE(unit(1).read_only);
  // The report file named as the data file, under another spelling of its name.
  ASSERT_EQ(open_unit(2, dir_ / "sub/../points.txt", 1024), 0);
  Unit& report = unit(2);
  EXPECT_EQ(report.name, path);
  EXPECT_TRUE(report.read_only);
  EXPECT_FALSE(report.sink.cut_pending);
  EXPECT_EQ(emit_record(report, "  report\r\n", 10), kWriteReadOnly);
  EXPECT_EQ(report.os_error, 0);
  EXPECT_EQ(read_file(path), content);

  // Once unit 1 lets go, a new connection may write. Connecting unit 2 again closes its old
  // connection first and releases the reader's and the writer's state of it, each through its
  // owner's routine.
  ASSERT_EQ(close_unit(1), 0);
  static int inputs_released = 0, outputs_released = 0;
  static char input_state, output_state;
  report.input = Attached<UnitInput>(reinterpret_cast<UnitInput*>(&input_state),
                                     [](UnitInput*) { ++inputs_released; });
  report.output = Attached<UnitOutput>(reinterpret_cast<UnitOutput*>(&output_state),
                                       [](UnitOutput*) { ++outputs_released; });
  ASSERT_EQ(open_unit(2, path, 1024), 0);
  EXPECT_FALSE(report.read_only);
  EXPECT_EQ(report.input, nullptr);
  EXPECT_EQ(report.output, nullptr);
  EXPECT_EQ(inputs_released, 1);
  EXPECT_EQ(outputs_released, 1);
  // Its own earlier lock does not stand in the way of connecting it once more.
  ASSERT_EQ(open_unit(2, path, 1024), 0);
  EXPECT_FALSE(report.read_only);
  EXPECT_TRUE(report.sink.cut_pending);
  EXPECT_EQ(read_file(path), content);
}

TEST_F(UnitTest, FileHeldByAnotherRunIsReadOnly) {
  const std::string path = dir_ / "report.txt";
  write_file(path, "old\r\n");

  // Another run holds the report: connecting to it gives read-only.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR);
    const char locked = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &locked, 1);
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 'n';
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');
  EXPECT_EQ(open_unit(2, path, 1024), 0);
  EXPECT_TRUE(unit(2).read_only);
  EXPECT_EQ(emit_record(unit(2), "new\r\n", 5), kWriteReadOnly);
  ::close(release[1]);
  ::close(ready[0]);
  EXPECT_TRUE(testing::exited_with(testing::wait_for_child(holder), 0));
  EXPECT_EQ(read_file(path), "old\r\n");

  // Now this run holds it: another run cannot take the lock.
  ASSERT_EQ(open_unit(2, path, 1024), 0);
  EXPECT_FALSE(unit(2).read_only);
  const std::string report = run_in_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return "open: " + error_text(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::string("another run took the lock");
    return errno == EWOULDBLOCK ? std::string() : "flock: " + error_text(errno);
  });
  EXPECT_EQ(report, "");
}

TEST_F(UnitTest, OldContentIsCutAfterTheFirstRecord) {
  struct Case {
    std::string label;
    bool exists;
    std::string old_content;
  };
  const Case cases[] = {
      {"longer old report", true, "  old line one\r\n  old line two\r\n  old line three\r\n"},
      {"shorter old report", true, "x\r\n"},
      {"empty file", true, ""},
      {"missing file", false, ""},
  };
  const std::string first = "  first record\r\n";
  const std::string second = "  second\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ / "report.txt";
    fs::remove(path);
    if (c.exists) write_file(path, c.old_content);
    ASSERT_EQ(open_unit(2, path, 1024), 0);
    // Connecting alone changes nothing.
    EXPECT_EQ(read_file(path), c.old_content);
    EXPECT_EQ(emit_record(unit(2), first.data(), first.size()), 0);
    EXPECT_FALSE(unit(2).sink.cut_pending);
    EXPECT_EQ(read_file(path), first);
    EXPECT_EQ(emit_record(unit(2), second.data(), second.size()), 0);
    EXPECT_EQ(read_file(path), first + second);
    EXPECT_EQ(close_unit(2), 0);
    EXPECT_EQ(read_file(path), first + second);
  }
}

TEST_F(UnitTest, DevicesAreWrittenButNeverCut) {
  struct Case {
    std::string device;
    int result;
    int os_error;
  };
  const Case cases[] = {
      {"/dev/null", 0, 0},                 // cutting it would fail: it must not be tried
      {"/dev/full", kWriteError, ENOSPC},  // a failed write keeps the system's reason
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (!fs::exists(c.device)) GTEST_SKIP() << c.device << " is missing on this machine";
    ASSERT_EQ(open_unit(2, c.device, 1024), 0);
    EXPECT_FALSE(unit(2).read_only);
    EXPECT_FALSE(unit(2).sink.cut_pending);
    EXPECT_EQ(emit_record(unit(2), "  1\r\n", 5), c.result);
    EXPECT_EQ(unit(2).os_error, c.os_error) << error_text(unit(2).os_error);
    EXPECT_EQ(close_unit(2), 0);
  }
}

TEST_F(UnitTest, CloseFailureIsReportedAndTheUnitLetGo) {
  EXPECT_EQ(close_unit(3), 0);  // never connected: nothing happens
  ASSERT_EQ(open_unit(1, dir_ / "a.txt", 0), 0);
  ASSERT_EQ(open_unit(2, dir_ / "b.txt", 1024), 0);
  // Its descriptor closed behind its back, the close of unit 1 fails.
  ::close(unit(1).fd);
  Unit* failed = nullptr;
  EXPECT_EQ(close_all_units(failed), kCloseError);
  EXPECT_EQ(failed, &unit(1));
  EXPECT_EQ(unit(1).os_error, EBADF);
  EXPECT_EQ(unit(1).name, dir_ / "a.txt");
  EXPECT_FALSE(unit(1).connected);
  EXPECT_FALSE(unit(2).connected);
  EXPECT_EQ(close_unit(1), 0);
  EXPECT_EQ(close_all_units(failed), 0);
  EXPECT_EQ(failed, nullptr);
  // b.txt was really closed and unlocked: a new connection may write it.
  ASSERT_EQ(open_unit(2, dir_ / "b.txt", 1024), 0);
  EXPECT_FALSE(unit(2).read_only);
}

// Permission bits, checked as an unprivileged user (root is refused nothing by them).
TEST_F(UnitTest, PermissionRefusedFallsBackToReadOnly) {
  const std::string old_report = "  old report\r\n";
  write_file(dir_ / "protected.txt", old_report);
  ::chmod((dir_ / "protected.txt").c_str(), 0444);
  write_file(dir_ / "sealed.txt", old_report);
  ::chmod((dir_ / "sealed.txt").c_str(), 0000);
  ASSERT_EQ(::mkdir((dir_ / "closed").c_str(), 0555), 0);

  const std::string report = run_in_child([&] {
    const std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    const int probe = ::open((dir_ / "protected.txt").c_str(), O_RDWR);
    if (probe >= 0 || errno != EACCES) {
      return std::string(kSkip) + "permission bits refuse nothing to this user";
    }
    Findings findings;
    // Write access refused: connected for reading only, never written nor cut.
    findings.expect(open_unit(2, dir_ / "protected.txt", 1024) == 0, "protected: connects");
    findings.expect(unit(2).read_only, "protected: read-only");
    findings.expect(!unit(2).sink.cut_pending, "protected: not to be cut");
    findings.expect(emit_record(unit(2), "  1\r\n", 5) == kWriteReadOnly, "protected: 47");
    findings.expect(close_unit(2) == 0, "protected: closes");
    // Reading refused too: no fallback left.
    findings.expect(open_unit(2, dir_ / "sealed.txt", 1024) == kPermissionDenied, "sealed: 9");
    findings.expect(unit(2).os_error == 0, "sealed: no system code");
    // A missing file that may not be created: the refusal, not the absence, is reported.
    findings.expect(open_unit(2, dir_ / "closed/new.txt", 1024) == kPermissionDenied,
                    "closed directory: 9");
    return findings.text;
  });
  if (report.starts_with(kSkip)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(dir_ / "protected.txt"), old_report);
  EXPECT_FALSE(fs::exists(dir_ / "closed/new.txt"));
}

// A read-only file system refuses writing to root as well.
TEST_F(UnitTest, ReadOnlyFileSystemFallsBackToReadOnly) {
  const std::string old_report = "  old report\r\n";
  const std::string mounted = dir_ / "mounted";
  ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
  write_file(mounted + "/report.txt", old_report);

  const std::string report = run_in_child([&] {
    const std::string made = mount_read_only(mounted);
    if (!made.empty()) return made;
    const int probe = ::open((mounted + "/report.txt").c_str(), O_RDWR);
    if (probe >= 0 || errno != EROFS) {
      return std::string(kSkip) + "the bind mount did not become read-only";
    }
    Findings findings;
    findings.expect(open_unit(2, mounted + "/report.txt", 1024) == 0, "existing: connects");
    findings.expect(unit(2).read_only, "existing: read-only");
    findings.expect(emit_record(unit(2), "  1\r\n", 5) == kWriteReadOnly, "existing: 47");
    findings.expect(close_unit(2) == 0, "existing: closes");
    findings.expect(open_unit(2, mounted + "/new.txt", 1024) == kPermissionDenied, "new: 9");
    return findings.text;
  });
  if (report.starts_with(kSkip)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(mounted + "/report.txt"), old_report);
  EXPECT_FALSE(fs::exists(mounted + "/new.txt"));
}


// A name longer than its item was cut: the cut name would be another file's, so the unit is not
// connected, nothing is created, and the diagnostic shows the name as it was stored.
TEST_F(UnitTest, NameCutByItsItemIsRefused) {
  const std::string stored = dir_ / "points-20";
  for (const int32_t number : {1, 2}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(open_unit(number, stored + std::string(20, ' '), 0, UnitUse::kReadWrite,
                        NameItem::kCut), kFileNameError);
    EXPECT_FALSE(unit(number).connected);
    EXPECT_EQ(unit(number).name, stored);
    EXPECT_EQ(unit(number).os_error, 0);
  }
  EXPECT_FALSE(fs::exists(stored));
}

// A FIFO is opened in the one direction its unit needs: the data unit reads it to the end its
// writer gives it, the report unit waits for a reader and delivers the whole report.
TEST_F(UnitTest, FifoOpensInTheUnitsDirection) {
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) (void)!::write(fd, "1 2\n", 4);
    ::close(fd);
  });
  ASSERT_EQ(open_unit(1, fifo, 0, UnitUse::kRead), 0);
  EXPECT_EQ(::fcntl(unit(1).fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_FALSE(unit(1).sink.cut_pending);
  writer.join();
  char bytes[8];
  EXPECT_EQ(::read(unit(1).fd, bytes, sizeof bytes), 4);
  EXPECT_EQ(::read(unit(1).fd, bytes, sizeof bytes), 0) << "the FIFO must end with its writer";
  EXPECT_EQ(close_unit(1), 0);

  std::string delivered;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) delivered.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  });
  ASSERT_EQ(open_unit(2, fifo, 1024, UnitUse::kWrite), 0);
  EXPECT_EQ(::fcntl(unit(2).fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_FALSE(unit(2).read_only);
  EXPECT_FALSE(unit(2).sink.cut_pending);
  EXPECT_EQ(emit_record(unit(2), "  1\r\n", 5), 0);
  EXPECT_EQ(emit_record(unit(2), "  2\r\n", 5), 0);
  EXPECT_EQ(close_unit(2), 0);
  reader.join();
  EXPECT_EQ(delivered, "  1\r\n  2\r\n");
}

// No file is both read and written as the report, whatever names or descriptors lead to it: the
// report unit is connected read-only, its first record is refused (47) and the file keeps its
// content. Terminals and devices, read and written by everyone, are never refused.
TEST_F(UnitTest, ReportOnAFileReadElsewhereIsReadOnly) {
  const std::string content = "1 2\n3 4\n";
  write_file(dir_ / "all.txt", content);
  write_file(dir_ / "d.txt", content);
  ASSERT_EQ(::link((dir_ / "all.txt").c_str(), (dir_ / "linked.txt").c_str()), 0);
  const std::string report = run_in_child([&] {
    Findings findings;
    const auto refused = [&](const std::string& label) {
      findings.expect(unit(2).read_only, label + ": read-only");
      findings.expect(!unit(2).sink.cut_pending, label + ": not to be cut");
      findings.expect(emit_record(unit(2), "  1\r\n", 5) == kWriteReadOnly, label + ": 47");
      findings.expect(close_unit(2) == 0, label + ": closes");
    };
    // Standard input reads the file: the report named after it, or after a link to it.
    ::dup2(::open((dir_ / "all.txt").c_str(), O_RDONLY), STDIN_FILENO);
    findings.expect(open_unit(2, dir_ / "all.txt", 1024, UnitUse::kWrite) == 0, "standard input's file: connects");
    refused("standard input's file");
    findings.expect(open_unit(2, dir_ / "linked.txt", 1024, UnitUse::kWrite) == 0, "a link to it: connects");
    refused("a link to it");
    // Standard output is appended to the data file: the report on CON.
    findings.expect(open_unit(1, dir_ / "d.txt", 0, UnitUse::kRead) == 0, "data: connects");
    ::dup2(::open((dir_ / "d.txt").c_str(), O_WRONLY | O_APPEND), STDOUT_FILENO);
    findings.expect(open_unit(2, "CON", 1024, UnitUse::kWrite) == 0, "CON on the data file: connects");
    refused("CON on the data file");
    findings.expect(close_unit(1) == 0, "data: closes");
    // Everyone's devices: standard input and the report both /dev/null.
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    findings.expect(open_unit(2, "/dev/null", 1024, UnitUse::kWrite) == 0, "/dev/null: connects");
    findings.expect(!unit(2).read_only, "/dev/null: writable");
    findings.expect(close_unit(2) == 0, "/dev/null: closes");
    return findings.text;
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(dir_ / "all.txt"), content);
  EXPECT_EQ(read_file(dir_ / "d.txt"), content);
}

// A file connected for reading only holds a shared lock, so that a writable path to it (another
// mount, or here simply another connection) cannot take it as a report.
TEST_F(UnitTest, ReadOnlyConnectionHoldsASharedLock) {
  write_file(dir_ / "d.txt", "1 2\n");
  ::chmod((dir_ / "d.txt").c_str(), 0444);
  const std::string report = run_in_child([&] {
    const std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    Findings findings;
    findings.expect(open_unit(1, dir_ / "d.txt", 0, UnitUse::kRead) == 0, "connects");
    findings.expect(unit(1).read_only, "read-only");
    const int other = ::open((dir_ / "d.txt").c_str(), O_RDONLY);
    findings.expect(::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK,
                    "an exclusive lock is refused");
    ::close(other);
    return findings.text;
  });
  if (report.starts_with(kSkip)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// The system-call replacement of the record-output test below.
struct WriteProbe {
  // Writes half of what it is given, then fails as a file past the size limit does.
  static inline bool half_written = false;
  static ssize_t write_half_then_too_big(int fd, const void* bytes, size_t count) {
    if (half_written) {
      errno = EFBIG;
      return -1;
    }
    half_written = true;
    return ::write(fd, bytes, count / 2);
  }
};

// A write that fails after part of a record (a full disk, the file-size limit) leaves the file
// ending with the last whole record.
TEST_F(UnitTest, PartOfARecordIsTakenBack) {
  const std::string path = dir_ / "r.txt";
  ASSERT_EQ(open_unit(2, path, 1024), 0);
  ASSERT_EQ(emit_record(unit(2), "  first\r\n", 9), 0);
  WriteProbe::half_written = false;
  port::system_calls().write = WriteProbe::write_half_then_too_big;
  const Message written = emit_record(unit(2), "  second record\r\n", 17);
  port::system_calls() = port::real_system_calls();
  EXPECT_EQ(written, kWriteError);
  EXPECT_EQ(unit(2).os_error, EFBIG);
  EXPECT_EQ(read_file(path), "  first\r\n");
  EXPECT_EQ(close_unit(2), 0);
}

}  // namespace
}  // namespace as136::textio
