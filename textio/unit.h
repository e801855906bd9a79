// Units: the connection of a unit number to a file or standard stream.
//
// A program reads and writes through numbered units. Unit 5 is standard input, connected at its
// first read; the numbers of the units connected to files are the program's own choice. A unit
// holds its connection: the name that messages show, the descriptor and its stream, whether it
// could be opened for reading only, its record length, the last system error code one of its
// operations met, the byte source the reader takes its bytes from (byte_source.h) and the byte
// sink that writes its records (byte_sink.h). The reader and the writer keep their own state of a
// connection (their buffers) in the unit without the unit knowing what it is (reader.h,
// writer.h); it is released with the connection.
//
// Connecting, closing and the lower-level record output return kNoFailure or the message of the
// failure (messages.h); they never end the run themselves. Record output goes through the output
// gate of whatever ends the run (OutputGate below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "textio/byte_sink.h"
#include "textio/byte_source.h"
#include "textio/messages.h"
#include "textio/stream_kind.h"

namespace as136::textio {

inline constexpr int32_t kStandardInputUnit = 5;

// Record length of a unit connected without one; for a unit that is only read it is just the
// starting size of the record buffer.
inline constexpr int32_t kDefaultRecordLength = 132;

// What a unit is connected for: a unit that is only read (the data file), only written (the
// report), or both.
enum class UnitUse : uint8_t { kReadWrite, kRead, kWrite };

// Whether a name item held the whole name, or the name was longer than the item and was cut.
enum class NameItem : uint8_t { kWhole, kCut };

// Which file a unit's stream is: device and inode, for telling whether two streams reach the
// same file whatever names or descriptors lead to it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known = false;       // the stream's file could be examined
  bool shareable = false;   // a terminal, device or socket: read and written by everyone at once
  bool operator==(const FileIdentity&) const = default;
};

// The reader's and the writer's state of a connection (reader.h, writer.h).
struct UnitInput;
struct UnitOutput;

// State that the reader or the writer keeps in a unit: made by its owner when first needed and
// released by its owner's own routine, so that the unit holds it without knowing what it is.
template <typename State>
using Attached = std::unique_ptr<State, void (*)(State*)>;

struct Unit {
  Unit() = default;
  // Unit `number`, unconnected.
  explicit Unit(int32_t number) : number(number) {}
  // Unit `number` connected to the open descriptor `fd` of `stream` under `name`: how tests and
  // benchmarks connect a unit to a file or pipe of their own. Closing it closes `fd` when
  // `stream` is kFile.
  Unit(int32_t number, std::string name, int fd, StreamKind stream,
       int32_t record_length = kDefaultRecordLength);
  Unit(Unit&&) = default;
  Unit& operator=(Unit&&) = default;

  // Back to unconnected, holding `name` for messages and `record_length` (<= 0: none given) for
  // the next connection; everything a previous connection left is cleared, os_error included.
  void reset(std::string name, int32_t record_length);

  int32_t number = 0;
  bool connected = false;
  std::string name;             // absolute path of the file, or the standard-stream name
  int fd = -1;
  StreamKind stream = StreamKind::kFile;
  bool read_only = false;       // write statements fail with kWriteReadOnly
  FileIdentity file;            // the file the stream reaches
  int64_t regular_size = -1;    // size of a regular file opened by name, when connected; else -1
  UnitUse use = UnitUse::kReadWrite;  // what the unit was connected for
  int32_t record_length = kDefaultRecordLength;
  int os_error = 0;             // last errno an operation of this unit met, 0 if none
  // Where the reader's bytes come from: made at the first read from the stream, unless a test
  // put one here before.
  std::unique_ptr<ByteSource> source;
  // What writes the records: set up with the connection. Its cut_pending is set for disk files
  // opened for writing, its may_block for streams that are no regular file.
  ByteSink sink;
  Attached<UnitInput> input{nullptr, nullptr};    // the reader's
  Attached<UnitOutput> output{nullptr, nullptr};  // the writer's
};

// The unit with this number. Units are created unconnected the first time they are named and
// live for the whole run. Creating a unit is for the run's own thread; any thread may walk the
// units meanwhile (close_all_units).
Unit& unit(int32_t number);



// Connects unit `number` to the file named by `name` (blank- and NUL-padded as a text item
// leaves it), opening or creating it. `record_length` <= 0 means none given.
// Returns 0, or kPermissionDenied, kFileNotFound, kOpenFailure, kNoSuchDevice, kFileNameError,
// kWriteReadOnly (see below), or kCloseError when the unit was connected and closing it first
// failed.
//   - A name that was cut to fit its item (`item` kCut) is refused with kFileNameError before
//     anything is opened: the cut name would be another file's.
//   - The standard-stream names of file_name.h connect a standard stream: nothing is opened,
//     created or cut, and closing leaves the stream open.
//   - The unit's name for messages is the name made absolute by text (connection_name), but the
//     file opened is the one the system resolves from the trimmed name as given, relative to
//     the current directory: ".." after a symbolic link goes where the link leads.
//   - An existing file that is neither regular nor a directory (a FIFO, /dev/stdin on a pipe, a
//     terminal) is opened in the one direction `use` needs, when it needs one: for reading only
//     (the data file), or for writing only (the report; a FIFO then waits for its reader).
//     Nothing is created, locked or cut.
//   - Any other name is opened for reading and writing, created if missing, and takes an
//     exclusive advisory lock (flock) for as long as it is connected. When write access is
//     refused, the file is opened for reading only under a shared lock; when the lock is held by
//     another connection (another unit of this run or another run), it is opened for reading
//     only without a lock. Either way `read_only` is set.
//   - A unit not connected for reading only is connected read-only when its file (device and
//     inode; regular files and FIFOs only) is standard input's or another connected unit's: no
//     file is both read and written as the report, whatever names or descriptors lead to it.
//   - The sink's `cut_pending` is set for a regular file opened for writing.
//   - A name that leads to a pipe a unit's byte source holds for itself (the private pipe of
//     standard input's look-ahead, by /dev/fd/N, /proc/self/fd/N or any other link) is refused
//     with kWriteReadOnly, whatever the unit's use: it is looked up before it is opened and
//     never opened, so nothing is read from it or written to it.
//   - When no descriptor is left for the file, standard input's byte source gives back the
//     ones it holds of its own (give_back_descriptors, byte_source.h) and the open is tried
//     again.
// On failure the unit stays unconnected, holding the name for the diagnostic and, for
// kOpenFailure only, the system's error code in os_error.
Message open_unit(int32_t number, std::string_view name, int32_t record_length,
                  UnitUse use = UnitUse::kReadWrite, NameItem item = NameItem::kWhole);

// The message for a connection that failed with system error `error` after every fallback:
// kFileNotFound, kPermissionDenied, kNoSuchDevice, kFileNameError or kOpenFailure.
Message open_failure_message(int error);

// Connects `unit` to the process's standard input under the name "CONIN$".
void connect_standard_input(Unit& unit);

// Disconnects unit `number`; standard streams stay open. Nothing happens for an unconnected
// unit. The unit is unconnected afterwards even when the close fails, and its source and the
// reader's and writer's state are released. Returns 0 or kCloseError (with os_error set).
Message close_unit(int32_t number);

// Closes every connected unit, as the end of a run does, going on past a failure. Returns 0, or
// kCloseError with `failed` pointing at a unit whose close failed.
Message close_all_units(Unit*& failed);

// What holds record output back when the run ends (runtime/output_gate.h installs it), so that a
// run ended from another thread never leaves a half-written record: emit_record writes each
// record between enter and leave, on the writing thread.
class OutputGate {
 public:
  // Before a record is written to a stream where a write may block for good (`may_block`: a
  // pipe, FIFO, terminal or socket whose reader does not read) or not. Returns only when the
  // record may be written; while the run ends, never.
  virtual void enter(bool may_block) = 0;
  // After the record, with the same `may_block`.
  virtual void leave(bool may_block) = 0;

 protected:
  ~OutputGate() = default;
};

// Puts `gate` (nullptr: none) around every record emit_record writes from now on. For start-up,
// before any thread but the caller's writes a record.
void set_output_gate(OutputGate* gate);

// Writes `length` bytes (one whole record with its line end) through the unit's byte sink, inside
// the output gate: in one piece, cutting a disk file after its first record, taking back part of
// a record that failed (byte_sink.h). Returns 0, kWriteReadOnly (a read-only unit: nothing
// written, nothing cut) or kWriteError (with os_error set).
Message emit_record(Unit& unit, const char* bytes, size_t length);

}  // namespace as136::textio
