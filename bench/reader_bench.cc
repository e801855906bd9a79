// Reading a data file as the run's point loop does: one statement per point (read_begin with an
// end-of-file branch, ten read_real32, read_end) until the end of the file.
//
// The file holds 1 000 000 points of 10 values, one point per line, each value written with
// %.6g and separated by blanks: Gaussian values scaled by powers of ten from 1e-5 to 1e5, so
// that plain, fractional and exponent forms all occur. It is generated once into a temporary
// file that is unlinked at once and read through its descriptor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "textio/reader.h"
#include "textio/unit.h"

namespace as136::textio {
namespace {

constexpr int kPoints = 1'000'000;
constexpr int kCoordinates = 10;

struct DataFile {
  int fd = -1;
  size_t bytes = 0;
};

const DataFile& data_file() {
  static const DataFile file = [] {
    std::mt19937_64 rng(136);
    std::normal_distribution<double> gauss;
    std::uniform_int_distribution<int> magnitude(-5, 5);
    std::string text;
    text.reserve(size_t{kPoints} * kCoordinates * 13);
    for (int i = 0; i < kPoints; ++i) {
      for (int j = 0; j < kCoordinates; ++j) {
        char value[32];
        const int n = std::snprintf(value, sizeof value, "%.6g",
                                    gauss(rng) * std::pow(10.0, magnitude(rng)));
        text.append(value, static_cast<size_t>(n));
        text += j + 1 < kCoordinates ? ' ' : '\n';
      }
    }
    char name[] = "/tmp/as136_reader_bench_XXXXXX";
    DataFile f;
    f.fd = ::mkstemp(name);
    if (f.fd < 0) std::abort();
    ::unlink(name);
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    f.bytes = text.size();
    return f;
  }();
  return file;
}

void BM_ReadPoints(benchmark::State& state) {
  const DataFile& file = data_file();
  for (auto _ : state) {
    ::lseek(file.fd, 0, SEEK_SET);
    Unit data(1, "data", file.fd, StreamKind::kFile);
    float point[kCoordinates];
    int points = 0;
    ReadState s;  // each statement starts it over, as in the run's point loop
    for (;;) {
      read_begin(s, data, true);
      read_real32s(s, point, kCoordinates);
      const int outcome = read_end(s);
      if (outcome != 0) {
        if (outcome != -1) state.SkipWithError("read failure");
        break;
      }
      benchmark::DoNotOptimize(point);
      ++points;
    }
    if (points != kPoints) state.SkipWithError("wrong number of points");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.bytes));
  // Decimal megabytes per second, the unit the target is set in.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(file.bytes) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["points/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPoints, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPoints)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace as136::textio

BENCHMARK_MAIN();
