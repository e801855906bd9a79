// The program's two input statements on arbitrary bytes, read the way a run reads them:
//   - the parameter statement (three integers, two 255-character texts) on standard input, which
//     the target replaces for each input by a pipe or by a regular (in-memory) file;
//   - then the point statement (n reals), once per point, on the data file, until its end-of-file
//     branch or a failure, as the run's point loop does. The data file holds what the parameter
//     statement left of standard input.
// Input: the first byte chooses the kind of standard input (bit 0: a pipe) and n (bits 1 to 4:
// 0 to 15); the rest is standard input.
//
// Whatever the bytes, neither statement may crash, leak, hang or read outside its buffers; each
// ends with one of its documented outcomes; a completed parameter statement leaves standard input
// right after a line end (or at its end), so that nothing past its last record is consumed; and
// the point loop completes at most one point per record.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "textio/reader.h"
#include "textio/unit.h"

namespace {

// ---- The calls into the program.

constexpr size_t kNameLength = 255;
constexpr int32_t kDataUnit = 1;  // the run's data file unit
constexpr int32_t kInputUnit = as136::textio::kStandardInputUnit;
using as136::textio::ReadState;

// Outcomes a statement may end with: completed, end-of-file branch, or a message number.
bool documented_outcome(int outcome, bool end_branch) {
  switch (outcome) {
    case 0: case 24: case 39: case 41: case 59: case 64: case 98: return true;
    case -1: return end_branch;
    default: return false;
  }
}

struct Parameters {
  int32_t n = 0, k = 0, iter = 0;
  char infile[kNameLength] = {};
  char outfile[kNameLength] = {};
};

int read_parameters(Parameters& p) {
  as136::textio::connect_standard_input(as136::textio::unit(kInputUnit));
  ReadState state;
  as136::textio::read_begin(state, as136::textio::unit(kInputUnit), /*end_branch=*/false);
  as136::textio::read_int32(state, p.n);
  as136::textio::read_int32(state, p.k);
  as136::textio::read_int32(state, p.iter);
  as136::textio::read_text(state, p.infile, kNameLength);
  as136::textio::read_text(state, p.outfile, kNameLength);
  const int outcome = static_cast<int>(as136::textio::read_end(state));
  as136::textio::close_unit(kInputUnit);  // releases the unit's buffers; standard input stays open
  return outcome;
}

// Point statements until the end-of-file branch or a failure; returns the last outcome and the
// number of points completed in `m`.
int read_points(const std::string& data_name, int n, int& m) {
  if (as136::textio::open_unit(kDataUnit, data_name, 0) != as136::textio::kNoFailure) {
    std::fprintf(stderr, "statements_fuzz: cannot connect the data file\n");
    std::abort();
  }
  as136::textio::Unit& data = as136::textio::unit(kDataUnit);
  std::vector<float> point(static_cast<size_t>(n));
  ReadState state;
  int outcome;
  for (m = 0;; ++m) {
    as136::textio::read_begin(state, data, /*end_branch=*/true);
    for (float& value : point) as136::textio::read_real32(state, value);
    outcome = static_cast<int>(as136::textio::read_end(state));
    if (outcome != 0) break;
  }
  if (as136::textio::close_unit(kDataUnit) != as136::textio::kNoFailure) {
    std::fprintf(stderr, "statements_fuzz: closing the data file failed\n");
    std::abort();
  }
  return outcome;
}

// ---- Standard input and the data file, in memory.

[[noreturn]] void system_failure(const char* what) {
  std::perror(what);
  std::abort();
}

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) system_failure("memfd_create");
  return fd;
}

// Makes the file hold `bytes`. Written first and cut after, so that the pages of a file about as
// long as before are kept rather than freed and taken again.
void fill(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n <= 0) system_failure("pwrite");
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) system_failure("ftruncate");
}

// Largest standard input that is fed through a pipe: it must fit in the pipe at once.
constexpr size_t kMaxPipeInput = 60000;

// Makes standard input a pipe holding `bytes` (writer closed), or a regular file holding them,
// read from its start.
void set_standard_input(const uint8_t* bytes, size_t size, bool pipe) {
  static const int input_file = memory_file("as136-fuzz-stdin");
  if (pipe && size <= kMaxPipeInput) {
    int ends[2];
    if (::pipe(ends) != 0) system_failure("pipe");
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(ends[1], bytes + done, size - done);
      if (n <= 0) system_failure("write");
      done += static_cast<size_t>(n);
    }
    ::close(ends[1]);
    if (::dup2(ends[0], STDIN_FILENO) < 0) system_failure("dup2");
    ::close(ends[0]);
    return;
  }
  fill(input_file, bytes, size);
  if (::dup2(input_file, STDIN_FILENO) < 0) system_failure("dup2");
  if (::lseek(STDIN_FILENO, 0, SEEK_SET) != 0) system_failure("lseek");
}

// What is left of standard input.
std::vector<uint8_t> rest_of_standard_input() {
  std::vector<uint8_t> rest;
  uint8_t block[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0) system_failure("read");
    if (n == 0) return rest;
    rest.insert(rest.end(), block, block + n);
  }
}

[[noreturn]] void fault(const char* what, int outcome) {
  std::fprintf(stderr, "statements_fuzz: %s (outcome %d)\n", what, outcome);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pipe = (data[0] & 1) != 0;
  const int n = (data[0] >> 1) & 15;
  const uint8_t* input = data + 1;
  const size_t input_size = size - 1;

  set_standard_input(input, input_size, pipe);
  Parameters parameters;
  const int parameter_outcome = read_parameters(parameters);
  if (!documented_outcome(parameter_outcome, /*end_branch=*/false)) {
    fault("the parameter statement ends in an undocumented way", parameter_outcome);
  }
  const std::vector<uint8_t> rest = rest_of_standard_input();
  if (rest.size() > input_size) fault("standard input grew", parameter_outcome);
  const size_t used = input_size - rest.size();
  if (parameter_outcome == 0 && (used == 0 || (used != input_size && input[used - 1] != '\n'))) {
    fault("the parameter statement stopped inside a record", parameter_outcome);
  }

  static const int data_file = memory_file("as136-fuzz-data");
  static const std::string data_name = "/proc/self/fd/" + std::to_string(data_file);
  fill(data_file, rest.data(), rest.size());
  int m = 0;
  const int point_outcome = read_points(data_name, n, m);
  if (!documented_outcome(point_outcome, /*end_branch=*/true)) {
    fault("a point statement ends in an undocumented way", point_outcome);
  }
  const size_t records =
      static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;  // a last line without LF
  if (static_cast<size_t>(m) > records) fault("more points than records", point_outcome);
  return 0;
}
