// How often a signal that comes in the program's first milliseconds meets its default action:
// the window before the program has taken over the signals that end a run.
//
//   start_up_signals PROGRAM [RUNS] [LATEST_MICROSECONDS] [SEED]
//
// Starts PROGRAM RUNS times (default 200), its standard input a pipe that stays open, so that the
// run waits for its parameters for as long as it lives; each time, sends it SIGHUP or SIGQUIT (in
// turn) a random delay of 0 to LATEST_MICROSECONDS (default 5000) after the start returned (the
// program was executed by then), and tells how it ended: by its own ending (status 2 for SIGHUP,
// 1 for SIGQUIT, as the program ends for them), or killed by the signal's default action. Prints
// the counts and, for the runs the default action met, the largest delay at which it did.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [RUNS] [LATEST_MICROSECONDS] [SEED]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int latest = argc > 3 ? std::atoi(argv[3]) : 5000;
  std::mt19937 random(argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1u);
  std::uniform_int_distribution<int> delay_of(0, latest);

  struct Tally {
    int handled = 0;
    int default_action = 0;
    int other = 0;
    int latest_default = -1;  // microseconds
  };
  Tally tallies[2];
  const int signals[2] = {SIGHUP, SIGQUIT};
  const int statuses[2] = {2, 1};

  for (int run = 0; run < runs; ++run) {
    const int which = run % 2;
    int input[2];
    if (pipe(input) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int delay = delay_of(random);
    char* child_argv[] = {argv[1], nullptr};
    pid_t pid = -1;
    // glibc's posix_spawn returns once the child has executed the program.
    if (posix_spawn(&pid, argv[1], &actions, &attributes, child_argv, environ) != 0) return 1;
    const auto started = std::chrono::steady_clock::now();
    close(input[0]);
    // Asleep meanwhile, so as not to keep the program from a processor.
    std::this_thread::sleep_until(started + std::chrono::microseconds(delay));
    kill(pid, signals[which]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(input[1]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    Tally& t = tallies[which];
    if (WIFEXITED(status) && WEXITSTATUS(status) == statuses[which]) {
      ++t.handled;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == signals[which]) {
      ++t.default_action;
      if (delay > t.latest_default) t.latest_default = delay;
    } else {
      ++t.other;
    }
  }
  for (int which = 0; which < 2; ++which) {
    const Tally& t = tallies[which];
    std::printf("%-8s handled %4d  default action %4d (latest at %d us)  other %d\n",
                which == 0 ? "SIGHUP" : "SIGQUIT", t.handled, t.default_action, t.latest_default,
                t.other);
  }
  std::printf("all      default action %d of %d runs, signals 0-%d us after the start\n",
              tallies[0].default_action + tallies[1].default_action, runs, latest);
}
