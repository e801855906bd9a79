#include "textio/writer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "textio/messages.h"
#include "textio/real_format.h"
#include "textio/record_format.h"
#include "textio/unit.h"

namespace as136::textio {

namespace {

void release_output(UnitOutput* out) { delete out; }

size_t room(const UnitOutput& out) { return out.width - out.position; }

// True while items of the statement are still to be placed.
bool accepting(const UnitOutput& out) { return out.failure == kNoFailure && out.width != 0; }

void start_line(UnitOutput& out) {
  out.position = 0;
  out.leading_blank_pending = true;
  out.previous_item_kind = ItemKind::kNone;
}

void place_blank(UnitOutput& out) {
  assert(out.position < out.width);
  out.line[out.position++] = ' ';
}

void place_chars(UnitOutput& out, const char* chars, size_t count) {
  assert(count <= room(out));
  if (count == 0) return;  // `chars` may be null for an empty text
  std::memcpy(out.line.data() + out.position, chars, count);
  out.position += count;
}

// Writes the line with its CR LF in one piece and starts the next one. Returns false, with the
// failure kept, when the unit refused the record.
bool emit_line(Unit& unit) {
  UnitOutput& out = *unit.output;
  std::memcpy(out.line.data() + out.position, kLineEnd, kLineEndLength);
  const Message result = emit_record(unit, out.line.data(), out.position + kLineEndLength);
  start_line(out);
  if (result != 0) {
    out.failure = result;
    return false;
  }
  return true;
}

// A number in its field of `field_width`, rendered in place by `render`.
template <typename Render>
void write_number(Unit& unit, size_t field_width, Render render) {
  if (!unit.output) return;
  UnitOutput& out = *unit.output;
  if (!accepting(out)) return;
  if (field_width > room(out) && !emit_line(unit)) return;
  assert(field_width <= room(out));
  render(out.line.data() + out.position);
  out.position += field_width;
  out.previous_item_kind = ItemKind::kNumber;
  out.leading_blank_pending = false;
}

// The integer right-justified in kIntegerWidth positions, a minus sign before its first digit.
void format_int32(int32_t value, char* field) {
  // Negate in unsigned arithmetic so that -2147483648 has a magnitude too.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char* p = field + kIntegerWidth;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  assert(p > field);  // the opening position stays blank
  std::memset(field, ' ', static_cast<size_t>(p - field));
}

}  // namespace

void write_begin(Unit& unit) {
  if (!unit.output) {
    unit.output = Attached<UnitOutput>(new (std::nothrow) UnitOutput, release_output);
    if (!unit.output) return;  // write_end tells
  }
  UnitOutput& out = *unit.output;
  start_line(out);
  out.failure = kNoFailure;
  if (unit.read_only) {
    out.failure = kWriteReadOnly;
    return;
  }
  const size_t width =
      std::max(static_cast<size_t>(std::max<int32_t>(unit.record_length, 0)), kWidestField);
  if (out.width != width) {
    try {
      out.line.assign(width + kLineEndLength, ' ');
    } catch (const std::bad_alloc&) {
      out.line = {};
      out.width = 0;
      out.failure = kNoMemory;
      return;
    }
    out.width = width;
  }
}

void write_int32(Unit& unit, int32_t value) {
  write_number(unit, kIntegerWidth, [value](char* field) { format_int32(value, field); });
}

void write_real32(Unit& unit, float value) {
  write_number(unit, kRealWidth, [value](char* field) { format_real(value, field); });
}

void write_text(Unit& unit, const char* chars, size_t length) {
  if (!unit.output) return;
  UnitOutput& out = *unit.output;
  if (!accepting(out)) return;
  const size_t room_before = room(out);

  // A line that starts with a text opens with a blank, if the text fits after it.
  if (out.leading_blank_pending && length <= room_before && room_before >= 2) {
    place_blank(out);
    out.leading_blank_pending = false;
  }
  // One blank between a number and the text after it.
  if (out.previous_item_kind == ItemKind::kNumber && room(out) >= 1) place_blank(out);
  // A text that does not fit in the room it found goes to a new line, unless the line is empty.
  if (length > room_before && out.position > 0 && !emit_line(unit)) return;

  // Fill lines with the text while it does not fit, each carried-over line opening with a blank.
  for (;;) {
    const size_t blank = out.leading_blank_pending && room(out) >= 2 ? 1 : 0;
    if (blank + length <= room(out)) {
      if (blank != 0) place_blank(out);
      place_chars(out, chars, length);
      break;
    }
    if (blank != 0) place_blank(out);
    out.leading_blank_pending = false;
    const size_t part = room(out);
    place_chars(out, chars, part);
    chars += part;
    length -= part;
    if (!emit_line(unit)) return;
  }
  out.previous_item_kind = ItemKind::kText;
  out.leading_blank_pending = false;
}

Message write_end(Unit& unit) {
  if (!unit.output) return kNoMemory;
  UnitOutput& out = *unit.output;
  if (accepting(out)) {
    // A statement that placed nothing still writes a line: one blank.
    if (out.position == 0 && out.leading_blank_pending) place_blank(out);
    emit_line(unit);
  }
  start_line(out);
  return out.failure;
}

}  // namespace as136::textio
