#include "textio/unit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "textio/messages.h"

namespace as136 {

namespace {

// The units of the run, by number; created on first use, never destroyed.
std::map<int32_t, std::unique_ptr<Unit>>& units() {
  static auto* table = new std::map<int32_t, std::unique_ptr<Unit>>;
  return *table;
}

}  // namespace

Unit& unit(int32_t number) {
  auto& slot = units()[number];
  if (!slot) {
    slot = std::make_unique<Unit>();
    slot->number = number;
  }
  return *slot;
}

void connect_standard_input(Unit& u) {
  u.connected = true;
  u.name = "CONIN$";
  u.fd = STDIN_FILENO;
  u.stream = StreamKind::kStandardInput;
  u.read_only = false;
  u.cut_pending = false;
  u.record_length = kDefaultRecordLength;
  u.os_error = 0;
  u.input = UnitInput{};
  u.output = UnitOutput{};
}

int open_unit(int32_t, std::string_view, int32_t) { return kOpenFailure; }

int close_unit(int32_t) { return 0; }

int close_all_units(Unit*& failed) {
  failed = nullptr;
  int result = 0;
  for (auto& [number, u] : units()) {
    if (u->connected && close_unit(number) != 0) {
      result = kCloseError;
      failed = u.get();
    }
  }
  return result;
}

std::mutex& output_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

int emit_record(Unit& u, const char* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(output_mutex());
  while (length > 0) {
    const ssize_t written = ::write(u.fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      u.os_error = errno;
      return kWriteError;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  if (u.cut_pending) {
    u.cut_pending = false;
    const off_t end = ::lseek(u.fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(u.fd, end) != 0) {
      u.os_error = errno;
      return kWriteError;
    }
  }
  return 0;
}

}  // namespace as136
