// Free-form record writer.
//
// An output statement lays its items out in one line: write_begin, one write_* call per item,
// write_end. Integers take 12 characters and reals 15, right-justified; texts stand exactly as
// stored; a single blank opens a line that starts with a text and separates a text from a number
// before it. The line ends with CR LF and is written in one piece; a line that would exceed the
// unit's record length goes on in continuation lines.
//
// Failures are kept in the unit's writer state: later item calls write nothing and write_end
// hands back the message number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace as136 {

struct Unit;

enum class ItemKind : uint8_t { kNone, kText, kNumber };

// The writer's per-unit state: the line being assembled.
struct UnitOutput {
  std::vector<char> line;  // record_length characters plus room for CR LF
  size_t position = 0;
  bool leading_blank_pending = true;
  ItemKind previous_item_kind = ItemKind::kNone;
  int failure = 0;  // message number of the statement's first failure, 0 if none
};

void write_begin(Unit& unit);
void write_text(Unit& unit, const char* chars, size_t length);
void write_int32(Unit& unit, int32_t value);
void write_real32(Unit& unit, float value);
// Ends the statement and emits its line. Returns 0, kWriteReadOnly or kWriteError.
int write_end(Unit& unit);

}  // namespace as136
