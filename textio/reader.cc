#include "textio/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "textio/byte_source.h"
#include "textio/characters.h"
#include "textio/messages.h"
#include "textio/number_syntax.h"
#include "textio/real_parse.h"
#include "textio/short_real.h"
#include "textio/unit.h"

namespace as136::textio {

namespace {

// What an item takes. (Named apart from the writer's ItemKind, which shares the namespace.)
enum class ItemType : uint8_t { kInteger, kReal, kText };

// ----------------------------------------------------------------------------------------------
// Characters

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An unquoted text runs to one of these.
bool ends_unquoted_text(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\0' || c == ',' || c == '/';
}
bool is_truth_letter(char c) { return c == 'T' || c == 't' || c == 'F' || c == 'f'; }

// ----------------------------------------------------------------------------------------------
// Failures and the end of the file

void fail(ReadState& s, Message number) {
  if (s.failure == kNoFailure) s.failure = number;
  s.stopped = true;
}

void meet_end_of_file(ReadState& s) {
  if (s.end_branch) {
    s.end_of_file = true;
    s.stopped = true;
    return;
  }
  // A pipe whose writer has gone reads as a plain end of file; the diagnostic still shows the
  // system's broken-pipe text first.
  Unit& u = *s.unit;
  if (u.source != nullptr && u.source->is_pipe() && u.os_error == 0) {
    u.os_error = EPIPE;
  }
  fail(s, kEndOfFile);
}

// ----------------------------------------------------------------------------------------------
// Records

void release_input(UnitInput* in) { delete in; }

// The reader's state of the unit's connection, made at its first statement; nullptr when it
// cannot be had.
UnitInput* input_of(Unit& u) {
  if (!u.input) u.input = Attached<UnitInput>(new (std::nothrow) UnitInput, release_input);
  return u.input.get();
}

enum class Fetch { kRecord, kEndOfFile, kFailed };

// The record buffer is allocated with kShortRealSlack bytes before and after its capacity; the
// bytes before are zero, and the kShortRealSlack bytes after the last byte read are kept zero. So
// the byte at the end of every record is its LF, the CR before it or a zero byte, and the fast
// conversion of reals may look a little before and past any record.

RecordBufferCheck g_record_buffer_check = nullptr;
size_t g_record_buffer_start = 0;  // 0: the unit's record length or the source's block size

// Whether the record buffer of `capacity` bytes may double.
bool record_buffer_may_double(size_t capacity) {
  if (capacity > (std::numeric_limits<size_t>::max() - 2 * kShortRealSlack) / 2) return false;
  return g_record_buffer_check == nullptr || g_record_buffer_check(capacity);
}

// The record bytes of the unit's buffer, past its front slack.
char* buffer(UnitInput& in) { return in.data.get() + kShortRealSlack; }

// Makes the unit's byte source and allocates its record buffer. Returns 0 or kNoBufferMemory.
Message prepare_input(Unit& u, UnitInput& in) {
  if (!u.source) u.source = make_byte_source(u.fd, u.stream);
  in.notify_source = u.source->wants_record_notice();
  if (!in.data) {
    size_t size = u.record_length > 0 ? static_cast<size_t>(u.record_length)
                                      : static_cast<size_t>(kDefaultRecordLength);
    size = std::max(size, u.source->block_size());
    if (g_record_buffer_start > 0) size = g_record_buffer_start;
    in.data.reset(static_cast<char*>(std::malloc(size + 2 * kShortRealSlack)));
    if (!in.data) return kNoBufferMemory;
    std::memset(in.data.get(), 0, 2 * kShortRealSlack);
    in.capacity = size;
    in.begin = in.end = in.searched = 0;
    in.data_offset = 0;
  }
  return kNoFailure;
}

// Errors that mean the other end of standard input has gone away: the end of the input.
bool means_input_gone(int error) { return error == EPIPE || error == ECONNRESET; }

Fetch take_record(ReadState& s, size_t begin, size_t end, size_t next) {
  UnitInput& in = *s.input;
  in.begin = in.searched = next;
  s.record = buffer(in) + begin;
  s.record_end = buffer(in) + end;
  s.position = s.record;
  if (in.notify_source) [[unlikely]] {
    if (const int error = s.unit->source->record_taken(in.end - next); error != 0) {
      s.unit->os_error = error;
      fail(s, kReadError);
      return Fetch::kFailed;
    }
  }
  return Fetch::kRecord;
}

// Looks for the line feed that ends the record at in.begin in the bytes read but not searched yet,
// and takes the record when it is there. Returns false when the bytes read hold no whole record.
bool take_line(ReadState& s, Fetch& fetched) {
  UnitInput& in = *s.input;
  char* const data = buffer(in);
  const void* lf = std::memchr(data + in.searched, '\n', in.end - in.searched);
  if (lf == nullptr) {
    in.searched = in.end;
    return false;
  }
  const size_t lf_index = static_cast<size_t>(static_cast<const char*>(lf) - data);
  size_t end = lf_index;
  if (end > in.begin && data[end - 1] == '\r') --end;
  fetched = take_record(s, in.begin, end, lf_index + 1);
  return true;
}

Fetch fetch_record_reading(ReadState& s);

// Makes the unit's next record the statement's current record. On kFailed the failure is set.
Fetch fetch_record(ReadState& s) {
  // Mostly the record is there in the bytes read ahead.
  Fetch fetched;
  if (s.input->searched < s.input->end && take_line(s, fetched)) return fetched;
  return fetch_record_reading(s);
}

// The rest of fetch_record: prepares the unit for reading and reads until a record is whole.
[[gnu::noinline]] Fetch fetch_record_reading(ReadState& s) {
  Unit& u = *s.unit;
  UnitInput& in = *s.input;
  if (const Message failure = prepare_input(u, in); failure != kNoFailure) {
    fail(s, failure);
    return Fetch::kFailed;
  }
  for (;;) {
    Fetch fetched;
    if (in.searched < in.end && take_line(s, fetched)) return fetched;
    if (in.at_end_of_file) {
      if (in.begin == in.end) return Fetch::kEndOfFile;
      return take_record(s, in.begin, in.end, in.end);  // a last line without LF
    }

    // [begin, end) is an incomplete line: move it to the front and read more after it.
    if (in.begin > 0) {
      std::memmove(buffer(in), buffer(in) + in.begin, in.end - in.begin);
      in.data_offset += in.begin;
      in.end -= in.begin;
      in.searched -= in.begin;
      in.begin = 0;
      std::memset(buffer(in) + in.end, 0, kShortRealSlack);
    }
    if (in.end == in.capacity) {
      if (!record_buffer_may_double(in.capacity)) {
        fail(s, kNoBufferMemory);
        return Fetch::kFailed;
      }
      char* grown =
          static_cast<char*>(std::realloc(in.data.get(), in.capacity * 2 + 2 * kShortRealSlack));
      if (grown == nullptr) {
        fail(s, kNoBufferMemory);
        return Fetch::kFailed;
      }
      (void)in.data.release();
      in.data.reset(grown);
      in.capacity *= 2;
    }
    const ByteSource::Result got = u.source->read(buffer(in) + in.end, in.capacity - in.end);
    if (got.count > 0) {
      in.end += got.count;
      std::memset(buffer(in) + in.end, 0, kShortRealSlack);
    } else if (got.error == 0) {
      in.at_end_of_file = true;
    } else {
      const int error = got.error;
      u.os_error = error;
      if (u.stream != StreamKind::kFile && means_input_gone(error)) {
        in.at_end_of_file = true;
      } else {
        fail(s, kReadError);
        return Fetch::kFailed;
      }
    }
  }
}

// ----------------------------------------------------------------------------------------------
// Separators

// A value (null or not) has been taken: the separator bookkeeping starts over.
inline void value_taken(ReadState& s) {
  s.comma_taken = false;
  s.record_crossed = false;
  s.line_ended_after_content = false;
}

bool take_null(ReadState& s) {
  s.form = ValueForm::kNull;
  value_taken(s);
  return true;
}

void see_slash(ReadState& s) {
  s.slash_seen = true;
  s.stopped = true;
}

char last_nonblank(const char* record, const char* end) {
  while (end > record && is_blank(end[-1])) --end;
  return end > record ? end[-1] : ' ';
}

// Moves to the next non-blank character, reading further records as needed. At each record end
// that follows some content of the statement, notes the line end and whether the record ended
// in a comma, which then separates the last value from the next. Returns false when the file
// ends (the end of file, or a syntax error `inside_value`) or a record cannot be read.
bool skip_blanks(ReadState& s, bool inside_value) {
  for (;;) {
    const char* p = s.position;
    const char* const e = s.record_end;
    while (p < e && is_blank(*p)) ++p;
    s.position = p;
    if (p < e) return true;
    if (s.found_nonblank) {
      s.line_ended_after_content = true;
      if (!s.comma_taken && last_nonblank(s.record, e) == ',') s.comma_taken = true;
    }
    switch (fetch_record(s)) {
      case Fetch::kRecord:
        s.record_crossed = true;
        break;
      case Fetch::kEndOfFile:
        if (inside_value) {
          fail(s, kSyntaxError);
        } else {
          meet_end_of_file(s);
        }
        return false;
      case Fetch::kFailed:
        return false;
    }
  }
}

// The comma at the current position, passed over. Between two values there is one separator:
// one comma, with any blanks and line ends around it. Every further comma, and a comma before the
// first value, is a null value. Returns true when this comma is a null value.
//
// (A comma right after the '*' of a repeat count would be a null value as well; it never gets
// here, since the group takes that comma as its own separator.)
bool comma_is_null(ReadState& s) {
  const char* const p = s.position;
  s.position = p + 1;
  if (s.record_crossed) {
    s.record_crossed = false;
    // At the start of a record: the separator of the value that ended the line before, unless
    // that line already ended in one.
    return !(s.line_ended_after_content && !s.comma_taken);
  }
  if (s.comma_taken) return true;
  const char* q = p;
  while (q > s.record && is_blank(q[-1])) --q;
  if (q > s.record && q[-1] == ',') return true;
  s.comma_taken = true;
  return false;
}

// ----------------------------------------------------------------------------------------------
// Value forms

char* text_buffer(ReadState& s) {
  UnitInput& in = *s.input;
  if (!in.text) {
    in.text.reset(static_cast<char*>(std::malloc(kTextBufferSize)));
    if (!in.text) fail(s, kNoMemory);
  }
  return in.text.get();
}

// A quoted text opened at the current position, into the text buffer. A doubled closing
// character stands for one; at a record end the text goes on at the start of the next record with
// nothing inserted. (A closing character at the very end of a record closes the text: whether the
// next record starts with another one is not looked at.)
bool scan_quoted_text(ReadState& s) {
  char* const text = text_buffer(s);
  if (text == nullptr) return false;
  const char quote = *s.position;
  const char* p = s.position + 1;
  size_t length = 0;
  for (;;) {
    const char* const e = s.record_end;
    const char* close = static_cast<const char*>(std::memchr(p, quote, static_cast<size_t>(e - p)));
    const size_t chunk = static_cast<size_t>((close != nullptr ? close : e) - p);
    if (chunk > kMaxTextLength - length) {
      fail(s, kSyntaxError);
      return false;
    }
    std::memcpy(text + length, p, chunk);
    length += chunk;
    if (close != nullptr) {
      if (close + 1 < e && close[1] == quote) {
        if (length == kMaxTextLength) {
          fail(s, kSyntaxError);
          return false;
        }
        text[length++] = quote;
        p = close + 2;
        continue;
      }
      s.position = close + 1;
      s.text_length = length;
      return true;
    }
    switch (fetch_record(s)) {
      case Fetch::kRecord:
        p = s.record;
        break;
      case Fetch::kEndOfFile:
        fail(s, kSyntaxError);
        return false;
      case Fetch::kFailed:
        return false;
    }
  }
}

// An unquoted text (text items only) from the current position to a blank, comma, slash, NUL or
// the record end. A slash that ends it ends the value list too.
bool scan_unquoted_text(ReadState& s) {
  char* const text = text_buffer(s);
  if (text == nullptr) return false;
  const char* const p = s.position;
  const char* const e = s.record_end;
  const char* q = p + 1;  // the first character belongs to the text, whatever it is
  while (q < e && !ends_unquoted_text(*q)) ++q;
  const size_t length = static_cast<size_t>(q - p);
  if (length > kMaxTextLength) {
    fail(s, kSyntaxError);
    return false;
  }
  std::memcpy(text, p, length);
  s.text_length = length;
  s.form = ValueForm::kText;
  s.position = q;
  value_taken(s);
  if (q < e && *q == '/') {
    s.position = q + 1;
    see_slash(s);
  }
  return true;
}

// The part of a parenthesised pair after its first number: a comma, a second number that is only
// checked, and the closing parenthesis, each across blanks and record ends.
bool scan_pair_rest(ReadState& s) {
  if (!skip_blanks(s, true)) return false;
  if (*s.position != ',') {
    fail(s, kSyntaxError);
    return false;
  }
  ++s.position;
  if (!skip_blanks(s, true)) return false;

  const char* const p = pair_number_end(s.position, s.record_end);
  const bool valid = p != nullptr;
  if (!valid) {
    fail(s, kSyntaxError);
    return false;
  }
  s.position = p;
  if (!skip_blanks(s, true)) return false;
  if (*s.position != ')') {
    fail(s, kSyntaxError);
    return false;
  }
  ++s.position;
  return true;
}

// A parenthesised pair for a real item, after its '('. The first number goes into the item at
// once; the rest of the pair is then checked.
bool scan_pair(ReadState& s, float& item) {
  if (!skip_blanks(s, false)) return false;
  const char* const p = s.position;
  if (*p == '(') {
    fail(s, kSyntaxError);
    return false;
  }
  const NumberScan n = scan_number(p, s.record_end);
  if (n.syntax_error || n.repeat) {
    fail(s, kSyntaxError);
    return false;
  }
  float first;
  if (const Message failure = parse_real32(p, n.end, first); failure != kNoFailure) {
    fail(s, failure);
    return false;
  }
  item = first;
  s.pair_value = first;
  s.position = n.end;
  if (!scan_pair_rest(s)) return false;
  s.form = ValueForm::kPair;
  value_taken(s);
  return true;
}

// The count of a repeat group [begin, star): the group supplies its value to this item and the
// next count - 1 items; a count of zero or less acts as one. Then, directly after the '*', a
// comma, space or TAB (taken with it) or the record end makes the value null. Returns false on a
// failure; sets `null` when the group's value is null.
bool start_repeat(ReadState& s, const char* begin, const char* star, bool& null) {
  int32_t count = 0;
  if (parse_int32(begin, star, count) != kNoFailure) {
    fail(s, kConversionError);
    return false;
  }
  s.repeat_remaining = count > 1 ? count - 1 : 0;
  const char* p = star + 1;
  null = p == s.record_end || *p == ',' || *p == ' ' || *p == '\t';
  s.position = null && p < s.record_end ? p + 1 : p;
  return true;
}

// Scans the next value for an item of `type`. Returns true with the value in s.form (and its
// fields) or false when the statement stops here (failure, end of file, slash). A parenthesised
// pair stores its first number into *pair_item at once.
bool scan_value(ReadState& s, ItemType type, float* pair_item) {
  bool after_star = false;  // the value of a repeat group, directly after its '*'
  bool open_paren = false;
  for (;;) {
    const bool repeated = after_star;
    after_star = false;
    if (!repeated && !skip_blanks(s, false)) return false;
    const char* const p = s.position;
    const char* const e = s.record_end;
    const char c = *p;
    s.found_nonblank = true;

    if (c == ',') {
      if (comma_is_null(s)) return take_null(s);
      continue;
    }
    if (c == '/') {
      see_slash(s);
      return false;
    }
    if (c == '\'' || c == '"') {
      if (!scan_quoted_text(s)) return false;
      if (type != ItemType::kText) {
        fail(s, kConversionError);
        return false;
      }
      s.form = ValueForm::kText;
      value_taken(s);
      return true;
    }

    if (type == ItemType::kText) {
      if (!repeated) {
        const char* q = p;
        while (q < e && is_digit(*q)) ++q;
        if (q > p && q < e && *q == '*') {
          bool null = false;
          if (!start_repeat(s, p, q, null)) return false;
          if (null) return take_null(s);
          after_star = true;
          continue;
        }
      }
      return scan_unquoted_text(s);
    }

    if (c == '(') {
      if (open_paren) {
        fail(s, kSyntaxError);
        return false;
      }
      open_paren = true;
      s.position = p + 1;
      if (type == ItemType::kReal) return scan_pair(s, *pair_item);
      continue;
    }
    if (c == ')') {
      fail(s, kSyntaxError);
      return false;
    }
    if (is_truth_letter(c) || (c == '.' && p + 1 < e && is_truth_letter(p[1]))) {
      fail(s, kConversionError);  // a truth value: no item of a number kind takes one
      return false;
    }
    const NumberScan n = scan_number(p, e);
    if (n.syntax_error || (n.repeat && repeated)) {
      fail(s, kSyntaxError);
      return false;
    }
    if (n.repeat) {
      bool null = false;
      if (!start_repeat(s, p, n.end, null)) return false;
      if (null) return take_null(s);
      after_star = true;
      continue;
    }
    s.form = n.word ? ValueForm::kWord : ValueForm::kNumber;
    s.real_like = n.real_like;
    s.value_begin = p;
    s.value_end = n.end;
    s.position = n.end;
    value_taken(s);
    return true;
  }
}

// The first step of every item: returns true when the item is to be stored from the current
// value, false when it stays unchanged.
bool take_value(ReadState& s, ItemType type, float* pair_item) {
  if (s.stopped) return false;
  if (s.repeat_remaining > 0) {
    --s.repeat_remaining;
    return s.form != ValueForm::kNull;
  }
  return scan_value(s, type, pair_item) && s.form != ValueForm::kNull;
}

// A real-like number truncated toward zero; out of range, infinite or not a number gives the
// least 32-bit integer.
int32_t truncate_to_int32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

void read_real32_full(ReadState& s, float& item);

// A real item that the short path did not take. When blanks kept the end of a short number out
// of its sight, the short path is tried once more after them. Otherwise a plain number that
// from_chars reads whole (its grammar is the plain subset of the reader's, and where it reads the
// whole number the value is the one the full rules give), or else the full rules.
[[gnu::noinline]] void read_real32_other(ReadState& s, float& item) {
  const char* p = s.position;
  const char* const e = s.record_end;
  while (p < e && (*p == ' ' || *p == '\t')) ++p;
  float value;
  const char* after = nullptr;
  if (p != s.position) after = parse_short_real32(p, e, value);
  if (after == nullptr) {
    const char* const digits = (p < e && *p == '-') ? p + 1 : p;  // from_chars reads "-inf" too
    if (digits < e && (is_digit(*digits) || *digits == '.')) {
      const auto result = std::from_chars(p, e, value);
      if (result.ec == std::errc()) after = result.ptr;
    }
  }
  if (after != nullptr && (after == e || ends_number(*after))) {
    item = value;
    s.position = after;
    s.found_nonblank = true;
    value_taken(s);
    return;
  }
  read_real32_full(s, item);
}

// Every real item there is, by the full rules.
void read_real32_full(ReadState& s, float& item) {
  if (!take_value(s, ItemType::kReal, &item)) return;
  switch (s.form) {
    case ValueForm::kNumber:
    case ValueForm::kWord: {
      float value;
      if (parse_real32(s.value_begin, s.value_end, value) != kNoFailure) {
        fail(s, kConversionError);
      } else {
        item = value;
      }
      break;
    }
    case ValueForm::kPair:
      item = s.pair_value;
      break;
    case ValueForm::kText:
      fail(s, kConversionError);
      break;
    case ValueForm::kNull:
      break;
  }
}

}  // namespace

void read_begin(ReadState& s, Unit& u, bool end_branch) {
  // Field by field: a whole-struct reset costs more than the rest of a short statement.
  s.unit = &u;
  s.end_branch = end_branch;
  s.failure = kNoFailure;
  s.end_of_file = false;
  s.slash_seen = false;
  s.stopped = false;
  s.comma_taken = false;
  s.record_crossed = false;
  s.line_ended_after_content = false;
  s.found_nonblank = false;
  s.repeat_remaining = 0;
  s.form = ValueForm::kNull;
  if (!u.connected && u.number == kStandardInputUnit) connect_standard_input(u);
  s.input = input_of(u);
  if (s.input == nullptr) [[unlikely]] {
    fail(s, kNoBufferMemory);
    return;
  }
  switch (fetch_record(s)) {
    case Fetch::kRecord:
      s.record_crossed = true;
      break;
    case Fetch::kEndOfFile:
      meet_end_of_file(s);
      break;
    case Fetch::kFailed:
      break;
  }
}

void read_int32(ReadState& s, int32_t& item) {
  if (!take_value(s, ItemType::kInteger, nullptr)) return;
  switch (s.form) {
    case ValueForm::kNumber:
      if (!s.real_like) {
        int32_t value;
        if (parse_int32(s.value_begin, s.value_end, value) != kNoFailure) {
          fail(s, kConversionError);
        } else {
          item = value;
        }
      } else {
        double value;
        if (parse_real64(s.value_begin, s.value_end, value) != kNoFailure) {
          fail(s, kConversionError);
        } else {
          item = truncate_to_int32(value);
        }
      }
      break;
    case ValueForm::kWord:
    case ValueForm::kText:
    case ValueForm::kPair:  // a pair is for real items only
      fail(s, kConversionError);
      break;
    case ValueForm::kNull:
      break;
  }
}

namespace {

// The common case first: blanks, then a short number wholly within the record.
[[gnu::always_inline]] inline void take_real32(ReadState& s, float& item) {
  if (s.stopped || s.repeat_remaining != 0) [[unlikely]] {
    return read_real32_full(s, item);
  }
  // The byte at the end of the record is its line end or a zero byte: it can be read and is no
  // blank.
  float value;
  const char* const after = parse_short_real32(s.position, s.record_end, value);
  if (after == nullptr || (!ends_number(*after) && after != s.record_end)) [[unlikely]] {
    return read_real32_other(s, item);
  }
  item = value;
  s.position = after;
  s.found_nonblank = true;
  value_taken(s);
}

}  // namespace

void read_real32(ReadState& s, float& item) { take_real32(s, item); }

void read_real32s(ReadState& s, float* items, size_t count) {
  for (size_t j = 0; j < count; ++j) take_real32(s, items[j]);
}

bool read_text(ReadState& s, char* item, size_t length) {
  if (!take_value(s, ItemType::kText, nullptr)) return false;
  switch (s.form) {
    case ValueForm::kText: {
      const char* const text = s.input->text.get();
      const size_t n = std::min(length, s.text_length);
      if (n > 0) std::memcpy(item, text, n);
      std::memset(item + n, ' ', length - n);
      // What did not fit is lost unless it is only the blanks or NULs that pad a name anyway.
      for (size_t i = n; i < s.text_length; ++i) {
        if (text[i] != ' ' && text[i] != '\0') return true;
      }
      break;
    }
    case ValueForm::kNumber:
    case ValueForm::kWord:
    case ValueForm::kPair:
      fail(s, kSyntaxError);  // a number reaching a text item through a repeat group
      break;
    case ValueForm::kNull:
      break;
  }
  return false;
}

uint64_t next_record_offset(const Unit& u) {
  return u.input ? u.input->data_offset + u.input->begin : 0;
}

void set_record_buffer_check(RecordBufferCheck check) { g_record_buffer_check = check; }
void set_record_buffer_start(size_t bytes) { g_record_buffer_start = bytes; }

Message read_end(ReadState& s) {
  if (s.failure != kNoFailure) return s.failure;
  return s.end_of_file ? kEndOfFileBranch : kNoFailure;
}

}  // namespace as136::textio
