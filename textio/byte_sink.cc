#include "textio/byte_sink.h"

#include <unistd.h>

#include <cerrno>

#include "port/system_calls.h"

namespace as136::textio {

using port::restart_interrupted;

// The file is cut back to where the record began, so that it ends with the last whole record (the
// first record of a file cuts everything, as it had begun to overwrite the old content). Streams
// that cannot be cut keep what they got; a failure here changes nothing, the write failure is
// reported anyway.
void ByteSink::cut_partial_record(size_t written) {
  if (stream_ != StreamKind::kFile || may_block) return;
  const port::SystemCalls& os = port::system_calls();
  const off_t end = restart_interrupted([&] { return os.lseek(fd_, 0, SEEK_CUR); });
  if (end < static_cast<off_t>(written)) return;
  const off_t start = end - static_cast<off_t>(written);
  if (restart_interrupted([&] { return os.ftruncate(fd_, start); }) == 0) {
    restart_interrupted([&] { return os.lseek(fd_, start, SEEK_SET); });
  }
}

int ByteSink::write_record(const char* bytes, size_t length) {
  const port::SystemCalls& os = port::system_calls();
  size_t done = 0;
  while (done < length) {
    const ssize_t written = os.write(fd_, bytes + done, length - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (done > 0) cut_partial_record(done);
      return error;
    }
    done += static_cast<size_t>(written);
  }
  if (cut_pending) {
    cut_pending = false;
    const off_t end = restart_interrupted([&] { return os.lseek(fd_, 0, SEEK_CUR); });
    if (end < 0 || restart_interrupted([&] { return os.ftruncate(fd_, end); }) != 0) return errno;
  }
  return 0;
}

}  // namespace as136::textio
