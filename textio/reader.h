// Free-form value reader.
//
// An input statement takes values from the text records of a unit and stores them into its
// items, in item order: read_begin, one read_* call per item, read_end. Values are separated by
// blanks, commas or line ends; they may be null, repeated with a count (r*value, r*), or cut
// short with a slash. Every statement begins at a new record and abandons the rest of the last
// record it used.
//
// Failures are not raised where they happen: the first one is kept in the state, later item
// calls store nothing, and read_end hands back its message number. Values stored before a
// failure stay stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace as136 {

struct Unit;

// What a unit keeps for reading between statements: the bytes read ahead past the record that
// the last statement used.
struct UnitInput {
  std::vector<char> buffer;  // read-ahead
  size_t begin = 0;          // first unread byte in buffer
  size_t end = 0;            // one past the last valid byte in buffer
  bool at_end_of_file = false;
};

// One statement in progress.
struct ReadState {
  Unit* unit = nullptr;
  bool end_branch = false;
  int failure = 0;  // message number of the first failure, 0 if none
  bool end_of_file = false;
};

// Starts a statement on `unit`; with `end_branch` the end of file ends the statement through
// its end-of-file branch instead of failing. Unit 5 is connected to standard input first if it
// is not connected yet.
void read_begin(ReadState& state, Unit& unit, bool end_branch);

void read_int32(ReadState& state, int32_t& item);
void read_real32(ReadState& state, float& item);
// A text item of `length` characters: the value left-aligned, blank-padded or cut.
void read_text(ReadState& state, char* item, size_t length);

// Ends the statement. Returns 0 when it completed, -1 when it took its end-of-file branch, or
// the message number of the failure it has no branch for (24, 39, 41, 59, 64, 98).
int read_end(ReadState& state);

}  // namespace as136
