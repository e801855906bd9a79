// Signals that come while the program starts. The signals that end a run are taken over before
// anything of the program or of its libraries is initialised: a signal sent while the libraries'
// constructors run (by a library loaded with LD_PRELOAD, signal_at_load.cc) waits until the run
// can end by it, and then ends it as it ends a run at any later moment. Before that, while the
// system loads the program, a signal still has its default action (README).
//
// Standard input is a pipe that stays open: the run waits for its parameters, so that the signal
// is the only way it can end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;
const std::string kSignalAtLoad = AS136_SIGNAL_AT_LOAD;

struct Case {
  int signal;
  bool exits;     // ends with an exit status, else by the signal itself
  int status;     // the exit status or the signal
  std::string err;  // the first line of standard error
};

TEST(StartUpSignals, SignalWhileTheLibrariesInitialiseEndsTheRunAsLater) {
  const Case cases[] = {
      {SIGHUP, true, 2, "forrtl: error (200): program aborting due to window-CLOSE event\r\n"},
      {SIGQUIT, true, 1, "forrtl: error (200): program aborting due to control-BREAK event\r\n"},
      {SIGINT, false, SIGINT, "forrtl: error (200): program aborting due to control-C event\r\n"},
      // Ended silently by the signal itself; its default action would dump a core.
      {SIGXCPU, false, SIGXCPU, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir dir;
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0) << std::strerror(errno);
    const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           0644);
    // Core files allowed: a default action that dumps core would show in the status. The
    // sanitizers' runtime accepts a library loaded before it.
    const std::string script =
        "ulimit -c unlimited 2>/dev/null; ASAN_OPTIONS=verify_asan_link_order=0 "
        "LD_PRELOAD=\"$1\" AS136_SIGNAL_AT_LOAD=" + std::to_string(c.signal) + " exec \"$0\"";
    Process run(Launch{.program = "/bin/sh",
                       .args = {"-c", script, kProgram, kSignalAtLoad},
                       .directory = dir.path(),
                       .input = in[0],
                       .error = err});
    ::close(in[0]);
    ::close(err);
    const int status = run.wait(std::chrono::seconds(30));
    ::close(in[1]);
    const std::string diagnostic = read_file(dir / ".stderr");
    if (c.exits) {
      EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << status;
    } else {
      EXPECT_TRUE(killed_by(status, c.status)) << "wait status " << status;
    }
    EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "core dumped";
    EXPECT_EQ(first_line(diagnostic), c.err);
  }
}

}  // namespace
}  // namespace as136::testing
