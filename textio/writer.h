// Free-form record writer.
//
// An output statement lays its items out in one line: write_begin, one write_* call per item,
// write_end. Integers take 12 characters and reals 15, right-justified; texts stand exactly as
// stored; a single blank opens a line that starts with a text and separates a text from a number
// before it. The line ends with CR LF and is written in one piece; a line that would exceed the
// unit's record length goes on in continuation lines.
//
// The writer keeps its own state of a unit's connection (UnitOutput: the line being assembled) in
// the unit between statements (unit.h); it is made at the first statement and released with the
// connection. Failures are kept in it: later item calls write nothing and write_end hands back
// the message number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "textio/messages.h"

namespace as136::textio {

struct Unit;

enum class ItemKind : uint8_t { kNone, kText, kNumber };

// The writer's state of a unit's connection: the line being assembled.
//
// Invariant: line[0 .. position) holds the characters placed so far (numbers are rendered with
// their blanks, texts copied, separators placed), so nothing else of the buffer is ever read and
// it need not be blanked between lines.
struct UnitOutput {
  std::vector<char> line;  // width characters plus room for CR LF; sized once per record length
  size_t width = 0;        // characters a line may hold; 0 until the first statement
  size_t position = 0;     // characters of the line in use
  bool leading_blank_pending = true;
  ItemKind previous_item_kind = ItemKind::kNone;
  Message failure = kNoFailure;  // the statement's first failure
};

// Starts a statement on `unit`; every statement starts with it. The line holds
// unit.record_length characters; a record length below 15 (the widest field) is taken as 15 so
// that every item fits on a line of its own. On a unit connected read-only the statement fails
// with kWriteReadOnly and nothing is written.
void write_begin(Unit& unit);
// A text item of `length` characters, placed exactly as stored.
void write_text(Unit& unit, const char* chars, size_t length);
void write_int32(Unit& unit, int32_t value);
// Any bit pattern is accepted: zeros, infinities and not-a-number included.
void write_real32(Unit& unit, float value);
// Ends the statement and emits its line (emit_record, unit.h). Returns 0, kWriteReadOnly,
// kWriteError, or kNoMemory when the writer's state or its line buffer could not be had.
Message write_end(Unit& unit);

}  // namespace as136::textio
