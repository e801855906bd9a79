// Free-form value reader.
//
// An input statement takes values from the text records of a unit and stores them into its
// items, in item order: read_begin, one read_* call per item, read_end. A record is one line; a
// CR before its LF is not part of it, and a last line without LF is a record too. Values are
// separated by blanks (space, TAB, CR) and record ends, or by one comma with blanks around it;
// every further comma, and a comma before the first value, is a null value that leaves its item
// unchanged. A value may be repeated with a count (r*value; r* repeats a null), and a slash ends
// the value list: the remaining items stay unchanged. Every statement begins at a new record and
// abandons the rest of the last record it used.
//
// Item kinds: 32-bit integers, single-precision reals (also INF, INFINITY, NAN and parenthesised
// pairs whose first number is taken) and fixed-length texts (quoted, or unquoted up to a blank,
// comma or slash). Numbers are converted exactly (real_parse.h). Bad input of any kind gives a
// numbered failure, never a crash: 59 for text that breaks the syntax, 64 for a value its item
// cannot take.
//
// Failures are not raised where they happen: the first one is kept in the state, later item
// calls store nothing, and read_end hands back its message number. Values stored before a
// failure stay stored.
//
// Reading: the bytes come from the unit's byte source (byte_source.h), which reads data files
// ahead in large blocks and never consumes standard input past the last record a statement uses;
// what the reader holds past the record in use stays in its state of the unit (UnitInput) for the
// next statement. Records of any length are read whole: the record buffer starts at the unit's
// record length (or the source's block size) and doubles as needed, each time asking the record
// buffer check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "textio/messages.h"

namespace as136::textio {

struct Unit;

// The reader's own state of a unit's connection, kept in the unit between statements (unit.h)
// and released with the connection: the bytes read ahead past the record that the last
// statement used, and the text buffer.
struct UnitInput {
  struct FreeBytes {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  using Bytes = std::unique_ptr<char[], FreeBytes>;

  Bytes data;               // read-ahead, after a slack of 16 bytes; the current record lies in it
  size_t capacity = 0;      // bytes allocated at data
  size_t begin = 0;         // first byte not yet taken into a record
  size_t end = 0;           // one past the last byte read
  size_t searched = 0;      // [begin, searched) holds no line feed
  uint64_t data_offset = 0;  // bytes of the stream before the first byte at data
  bool at_end_of_file = false;
  bool notify_source = false;  // the unit's source wants to know of every record taken
  Bytes text;               // text buffer of kTextBufferSize bytes, allocated when first needed
};

// Longest text value; the text buffer holds it and one byte more.
inline constexpr size_t kMaxTextLength = 2049;
inline constexpr size_t kTextBufferSize = kMaxTextLength + 1;

// The form of the value last scanned in a statement.
enum class ValueForm : uint8_t {
  kNull,    // leaves items unchanged
  kNumber,  // characters [value_begin, value_end) of the record; real_like when it has a point
            // or an exponent letter
  kWord,    // a number that starts with a letter (INF, NAN, ...), in the record
  kText,    // text_length characters in the unit's text buffer
  kPair,    // a parenthesised pair: pair_value is its first number
};

// One statement in progress. read_begin starts it over, so one state can serve statement after
// statement.
struct ReadState {
  // The current record [record, record_end) and the next character to look at.
  const char* position = nullptr;
  const char* record_end = nullptr;
  const char* record = nullptr;
  Unit* unit = nullptr;
  UnitInput* input = nullptr;  // the reader's state of the unit

  int32_t repeat_remaining = 0;  // further items that take the current value
  bool stopped = false;      // failure, end of file or slash: the remaining items stay unchanged
  // Separator bookkeeping since the last value taken (see the comma rule in reader.cc).
  bool comma_taken = false;
  bool record_crossed = false;
  bool line_ended_after_content = false;
  bool found_nonblank = false;  // in this statement

  bool end_branch = false;
  bool end_of_file = false;  // the end-of-file branch is taken
  bool slash_seen = false;   // a slash ended the value list
  Message failure = kNoFailure;  // the first failure

  // The current value.
  ValueForm form = ValueForm::kNull;
  bool real_like = false;
  const char* value_begin = nullptr;
  const char* value_end = nullptr;
  size_t text_length = 0;
  float pair_value = 0;
};

// Starts a statement on `unit`: reads its next record. With `end_branch` the end of file ends the
// statement through its end-of-file branch instead of failing. Unit 5 is connected to standard
// input first if it is not connected yet.
void read_begin(ReadState& state, Unit& unit, bool end_branch);

// Take the next value and store it into the item, or leave the item unchanged (null value,
// slash, end of file, failure).
void read_int32(ReadState& state, int32_t& item);
void read_real32(ReadState& state, float& item);
// `count` real items in a row, items[0] first: the same as read_real32 on each in turn, without a
// call per item (a data file's point statement is mostly this).
void read_real32s(ReadState& state, float* items, size_t count);
// A text item of `length` characters: the value left-aligned, blank-padded or cut. Returns true
// when the value was cut: characters other than blanks and NULs did not fit into the item.
bool read_text(ReadState& state, char* item, size_t length);

// Where the next statement on `unit` begins: the bytes of its stream that the statements so far
// have taken, counted from the reader's first read of it (for a data file, the file offset of
// the next record). 0 before the first statement.
uint64_t next_record_offset(const Unit& unit);

// Asked before a unit's record buffer grows, with the bytes it would grow by: whether memory
// that much larger can be had. A growth it refuses fails the statement with 98. The program
// weighs growths against the memory the process can be given; until a check is set (and for
// nullptr), every growth is tried, and only an allocation that fails refuses it.
using RecordBufferCheck = bool (*)(size_t more_bytes);
void set_record_buffer_check(RecordBufferCheck check);

// For tests and fuzzing: the record buffers allocated from now on start at `bytes` (> 0) rather
// than at the unit's record length or its source's block size (0: back to those), so that short
// inputs meet records that cross reads and buffers that grow.
void set_record_buffer_start(size_t bytes);

// Ends the statement. Returns kNoFailure when it completed, kEndOfFileBranch when it took its
// end-of-file branch, or the failure it has no branch for (24, 39, 41, 59, 64, 98). Nothing after
// the last value used is looked at.
Message read_end(ReadState& state);

}  // namespace as136::textio
