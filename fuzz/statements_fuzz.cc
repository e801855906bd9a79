// The program's two input statements on arbitrary bytes, read the way a run reads them:
//   - the parameter statement (three integers, two 255-character texts) on standard input, which
//     the target replaces for each input by a pipe or by a regular (in-memory) file;
//   - then the point statement (n reals), once per point, on the data file, until its end-of-file
//     branch or a failure, as the run's point loop does. The data file holds what the parameter
//     statement left of standard input; its unit reads it from memory, as a file would be read
//     (in reads of at most a chunk, when the input chooses one), since opening a file by name
//     is the same work whatever the input.
// Input: the first byte chooses the kind of standard input (bit 0: a pipe), n (bits 1 to 4: 0 to
// 15) and the record buffers (bits 5 to 7, kBufferChoices); the rest is standard input. Record
// buffers far smaller than the program's own blocks make records cross reads, and buffers grow,
// within inputs of a few KiB; one choice also refuses growth past a limit, as the program does
// when memory runs short.
//
// Whatever the bytes, neither statement may crash, leak, hang or read outside its buffers; each
// ends with one of its documented outcomes; a completed parameter statement leaves standard input
// right after a line end (or at its end), so that nothing past its last record is consumed; and
// the point loop completes at most one point per record.
//
// Each input costs the system calls of standard input and no more: no file is opened by name,
// and no record buffer of the program's block size is allocated and freed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textio/byte_source.h"
#include "textio/file_name.h"
#include "textio/reader.h"
#include "textio/unit.h"

namespace {

// ---- The calls into the program.

constexpr size_t kNameLength = 255;
constexpr int32_t kDataUnit = 1;  // the run's data file unit
constexpr int32_t kInputUnit = as136::textio::kStandardInputUnit;
using as136::textio::ByteSource;
using as136::textio::ReadState;
using as136::textio::StreamKind;
using as136::textio::Unit;

// Where the record buffers start, the most they may grow to (0: no limit), and the most bytes one
// read of the data file gives (0: as many as asked).
struct BufferChoice {
  size_t start;
  size_t limit;
  size_t chunk;
};
constexpr BufferChoice kBufferChoices[8] = {
    {1, 0, 0},    {2, 0, 3},     {7, 0, 0},    {16, 0, 5},
    {132, 0, 0},  {1000, 0, 64}, {4096, 0, 0}, {64, 1024, 0},
};
size_t g_buffer_limit = 0;

bool growth_allowed(size_t more_bytes) {
  return g_buffer_limit == 0 || 2 * more_bytes <= g_buffer_limit;
}

void choose_buffers(const BufferChoice& choice) {
  as136::textio::set_record_buffer_start(choice.start);
  g_buffer_limit = choice.limit;
  as136::textio::set_record_buffer_check(growth_allowed);
}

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

// The data file's bytes, handed out as a regular file hands them out (a pipe or FIFO, when
// `chunk` caps the reads).
class MemoryFile final : public ByteSource {
 public:
  MemoryFile(const std::vector<uint8_t>& bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  Result read(char* into, size_t room) override {
    size_t count = std::min(room, bytes_.size() - next_);
    if (chunk_ > 0) count = std::min(count, chunk_);
    if (count > 0) std::memcpy(into, bytes_.data() + next_, count);
    next_ += count;
    return {count, 0};
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t chunk_;
  size_t next_ = 0;
};

// Point statements on `bytes` until the end-of-file branch or a failure; returns the last
// outcome and the number of points completed in `m`.
int read_points(const std::vector<uint8_t>& bytes, size_t chunk, int n, int& m) {
  Unit data(kDataUnit, "data", -1, StreamKind::kFile);
  data.source = std::make_unique<MemoryFile>(bytes, chunk);
  std::vector<float> point(static_cast<size_t>(n));
  ReadState state;
  int outcome;
  for (m = 0;; ++m) {
    as136::textio::read_begin(state, data, /*end_branch=*/true);
    for (float& value : point) as136::textio::read_real32(state, value);
    outcome = static_cast<int>(as136::textio::read_end(state));
    if (outcome != 0) break;
  }
  return outcome;
}

// ---- The names read, as a connection would take them.

constexpr std::string_view kCurrentDirectory = "/fuzz/current";

[[noreturn]] void name_fault(const char* what, std::string_view name) {
  std::fprintf(stderr, "statements_fuzz: %s for the name \"", what);
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127 && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", u);
    }
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name item `item`, trimmed and made absolute:
//   - the trimmed name is the item less leading blanks and trailing blanks and NULs;
//   - whether it names a standard stream does not depend on the case of its letters;
//   - made absolute, it starts with a slash and has no ".", ".." or empty component (but for a
//     slash that ends it, kept from the name), and making it absolute again changes nothing;
//   - the connection's name is that, or the trimmed name when that is too long.
void check_name(const char* item) {
  const std::string_view whole(item, kNameLength);
  const std::string name = as136::textio::trim_unit_name(whole);
  constexpr std::string_view kPadding(" \0", 2);
  const size_t at = whole.find_first_not_of(' ');
  if (name.empty() ? whole.find_first_not_of(kPadding) != std::string_view::npos
                   : whole.substr(at, name.size()) != name ||
                         whole.substr(at + name.size()).find_first_not_of(kPadding) !=
                             std::string_view::npos) {
    name_fault("the trimmed name is not the item less its padding", whole);
  }

  std::string upper_name = name, lower_name = name;
  std::transform(name.begin(), name.end(), upper_name.begin(), upper);
  std::transform(name.begin(), name.end(), lower_name.begin(), lower);
  const auto stream = as136::textio::standard_stream_named(name);
  if (as136::textio::standard_stream_named(upper_name) != stream ||
      as136::textio::standard_stream_named(lower_name) != stream) {
    name_fault("the case of letters changes the stream named", name);
  }

  if (name.empty()) return;
  const std::string absolute = as136::textio::make_absolute(name, kCurrentDirectory);
  if (absolute.empty() || absolute.front() != '/') name_fault("not made absolute", name);
  const bool slash_at_end = name.back() == '/' || absolute == "/";
  if ((absolute.back() == '/') != slash_at_end) name_fault("the slash at the end", name);
  for (size_t begin = 1; begin < absolute.size();) {
    size_t end = absolute.find('/', begin);
    if (end == std::string::npos) end = absolute.size();
    const std::string_view component(absolute.data() + begin, end - begin);
    if (component.empty() || component == "." || component == "..") {
      name_fault("a component left in the absolute name", name);
    }
    begin = end + 1;
  }
  if (as136::textio::make_absolute(absolute, "/elsewhere") != absolute) {
    name_fault("the absolute name made absolute again changes", name);
  }
  const std::string connection = as136::textio::connection_name(name, kCurrentDirectory);
  if (connection != (absolute.size() <= as136::textio::kMaxUnitNameLength ? absolute : name)) {
    name_fault("the connection is under another name", name);
  }
}

// ---- Standard input, in memory.

[[noreturn]] void system_failure(const char* what) {
  std::perror(what);
  std::abort();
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
  static const int input_file = [] {
    const int fd = ::memfd_create("as136-fuzz-stdin", MFD_CLOEXEC);
    if (fd < 0) system_failure("memfd_create");
    return fd;
  }();
  static bool input_is_file = false;  // standard input is input_file already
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
    input_is_file = false;
    return;
  }
  fill(input_file, bytes, size);
  if (!input_is_file && ::dup2(input_file, STDIN_FILENO) < 0) system_failure("dup2");
  input_is_file = true;
  if (::lseek(STDIN_FILENO, 0, SEEK_SET) != 0) system_failure("lseek");
}

// What is left of standard input.
void read_rest_of_standard_input(std::vector<uint8_t>& rest) {
  rest.clear();
  uint8_t block[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0) system_failure("read");
    if (n == 0) return;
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
  const BufferChoice& buffers = kBufferChoices[data[0] >> 5];
  const uint8_t* input = data + 1;
  const size_t input_size = size - 1;

  choose_buffers(buffers);
  set_standard_input(input, input_size, pipe);
  Parameters parameters;
  const int parameter_outcome = read_parameters(parameters);
  if (!documented_outcome(parameter_outcome, /*end_branch=*/false)) {
    fault("the parameter statement ends in an undocumented way", parameter_outcome);
  }
  std::vector<uint8_t> rest;
  read_rest_of_standard_input(rest);
  if (rest.size() > input_size) fault("standard input grew", parameter_outcome);
  const size_t used = input_size - rest.size();
  if (parameter_outcome == 0 && (used == 0 || (used != input_size && input[used - 1] != '\n'))) {
    fault("the parameter statement stopped inside a record", parameter_outcome);
  }
  if (!std::equal(rest.begin(), rest.end(), input + used)) {
    fault("what is left of standard input is not the end of the input", parameter_outcome);
  }
  if (parameter_outcome == 0) {
    check_name(parameters.infile);
    check_name(parameters.outfile);
  }

  int m = 0;
  const int point_outcome = read_points(rest, buffers.chunk, n, m);
  if (!documented_outcome(point_outcome, /*end_branch=*/true)) {
    fault("a point statement ends in an undocumented way", point_outcome);
  }
  const size_t records =
      static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;  // a last line without LF
  if (static_cast<size_t>(m) > records) fault("more points than records", point_outcome);
  return 0;
}
