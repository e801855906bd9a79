// The work the run hands a second thread, timed on one processor and on two: reading a data file
// (its second half read ahead) and the initial assignment of its points.
//
//   second_core_bench DATA_FILE N K [REPEATS]
//
// Each piece runs REPEATS times (default 7) with the process bound to one processor, where
// nothing is handed over, and to two, alternately; the medians are printed: the wall-clock time,
// the processor time of the whole process, and that of the busier thread (the run's thread's own
// time, or the rest of the process's, whichever is more). On a host where other work keeps the
// second processor busy, the wall-clock time cannot show what a free second processor would
// give; the busier thread's time is what the piece would take with one, and the process's time
// says what the hand-over costs in all.
#include <sched.h>
#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "driver/point_storage.h"
#include "driver/split_read.h"
#include "engine/initial_assignment.h"
#include "engine/kernels/kernels.h"
#include "engine/round_robin.h"
#include "engine/workspace.h"
#include "textio/unit.h"

namespace as136 {
namespace {

double seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void bind_to(int processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < processors; ++i) CPU_SET(i, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

struct Times {
  std::vector<double> wall, process, busier;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `piece` alternately on one and two processors.
void compare(const char* what, int repeats, const std::function<void()>& piece) {
  Times t[2];
  for (int r = 0; r < repeats; ++r) {
    for (int processors = 1; processors <= 2; ++processors) {
      bind_to(processors);
      const double w0 = seconds(CLOCK_MONOTONIC), p0 = seconds(CLOCK_PROCESS_CPUTIME_ID),
                   m0 = seconds(CLOCK_THREAD_CPUTIME_ID);
      piece();
      const double wall = seconds(CLOCK_MONOTONIC) - w0;
      const double process = seconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
      const double own = seconds(CLOCK_THREAD_CPUTIME_ID) - m0;
      Times& times = t[processors - 1];
      times.wall.push_back(wall);
      times.process.push_back(process);
      times.busier.push_back(std::max(own, process - own));
    }
  }
  std::printf("%-20s one processor: wall %.4f s, cpu %.4f s | two: wall %.4f s, cpu %.4f s, "
              "busier thread %.4f s | one over two: wall %.2f, busier thread %.2f\n",
              what, median(t[0].wall), median(t[0].process), median(t[1].wall),
              median(t[1].process), median(t[1].busier), median(t[0].wall) / median(t[1].wall),
              median(t[0].process) / median(t[1].busier));
}

int main_bench(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATA_FILE N K [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int32_t n = std::atoi(argv[2]);
  const int32_t k = std::atoi(argv[3]);
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 7;

  auto fail = [](textio::Message failure) {
    std::fprintf(stderr, "the data file failed with message %d\n", static_cast<int>(failure));
    std::exit(1);
  };
  std::vector<float> points;
  int32_t m = 0;
  compare("read the data file", repeats, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(textio::kFileNotFound);
    textio::Unit data(1, path, fd, textio::StreamKind::kFile);
    struct stat status;
    if (::fstat(fd, &status) == 0) data.regular_size = status.st_size;
    PointStorage storage;
    m = read_all_points(
        data, n, storage,
        [&](size_t count) {
          if (!storage.try_reserve(count)) fail(textio::kNoMemory);
        },
        fail, [&] { fail(textio::kNoMemory); });
    ::close(fd);
    points.assign(storage.data(), storage.data() + static_cast<size_t>(m) * n);
  });
  std::printf("  (%d points of %d values)\n", m, n);

  engine::Workspace ws(m, n, k, engine::SumsOfSquares::kLeftOut);
  engine::round_robin_partition(ws, points.data());
  compare("initial assignment", repeats,
          [&] { engine::initial_assignment(ws, points.data(), engine::best_kernels()); });


  return 0;
}

}  // namespace
}  // namespace as136

int main(int argc, char** argv) { return as136::main_bench(argc, argv); }
