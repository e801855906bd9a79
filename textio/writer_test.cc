/*
 * Drives the writer through whole output statements and compares the exact bytes that reach a
 * descriptor. Each test describes a statement as a list of items, and write_statement turns that
 * list into one write_begin, a write call per item and one write_end. Expected lines are spelled
 * out by character position, so a change of one blank in the layout fails a test. The fixture
 * sends records to an in-memory file that is read back afterwards, while sockets, pipes and a full
 * device stand in where write boundaries or failures matter. Tests adjust the unit's fields
 * directly between statements, and the writer's state stays in the unit across them.
 */
#include "textio/writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"
#include "textio/messages.h"
#include "textio/unit.h"

namespace as136::textio {
namespace {

using testing::kReportUnit;

std::string blanks(size_t count) { return std::string(count, ' '); }

// One item of an output statement.
struct Item {
  // Selects which one of the three value fields write_statement reads; the other two keep their
  // defaults.
  enum class Kind { kText, kInteger, kReal } kind;
  std::string text;
  int32_t integer = 0;
  float real = 0;
};

Item T(std::string text) { return {Item::Kind::kText, std::move(text)}; }
Item I(int32_t value) { return {Item::Kind::kInteger, {}, value}; }
Item R(float value) { return {Item::Kind::kReal, {}, 0, value}; }
// After a number this takes two characters, because the writer puts its separator blank before the
// comma: I(1), kComma gives 11 blanks and then "1 ,".
const Item kComma = T(",");

// Runs one output statement; returns what write_end returns.
int write_statement(Unit& unit, const std::vector<Item>& items) {
  // Has to precede the items: it resets the line and the kept failure and sets the line width from
  // the unit's current record length, so changes a test makes to the unit apply from here on.
  write_begin(unit);
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::Kind::kText:
        write_text(unit, item.text.data(), item.text.size());
        break;
      case Item::Kind::kInteger:
        write_int32(unit, item.integer);
        break;
      case Item::Kind::kReal:
        write_real32(unit, item.real);
        break;
    }
  }
  // Called even after an item has failed, since the item calls return nothing and a failure shows
  // up only in this result.
  return write_end(unit);
}

// Lines as they appear in the file: each with its CR LF.
std::string as_records(const std::vector<std::string>& lines) {
  std::string records;
  for (const std::string& line : lines) records += line + "\r\n";
  return records;
}

// Reads through pread, which leaves the file offset alone, so a test can look at the contents
// between two statements without moving the place where the next record goes.
std::string read_all(int fd) {
  struct stat status {};
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(fstat(fd, &status), 0);
  std::string contents(static_cast<size_t>(status.st_size), '\0');
  EXPECT_EQ(pread(fd, contents.data(), contents.size(), 0), status.st_size);
  return contents;
}

// A report unit over an anonymous in-memory file.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest()
      : fd_(memfd_create("report", 0)), unit_(kReportUnit, "report", fd_, StreamKind::kFile, 1024) {
    EXPECT_GE(fd_, 0);
  }
  ~WriterTest() override { close(fd_); }

  // Leaves the offset at 0, so the next record lands on top of the old bytes instead of after
  // them. A fatal assertion here leaves only this helper; the calling test goes on.
  void set_old_content(const std::string& old) {
    ASSERT_EQ(write(fd_, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  std::string contents() const { return read_all(fd_); }

  // Must stay declared before unit_: members are initialized in declaration order, and unit_ is
  // built from this descriptor.
  int fd_ = -1;
  Unit unit_;
};

// ---------------------------------------------------------------------------------------------
// Layout of one line.

struct LineCase {
  const char* what;
  std::vector<Item> items;
  // Without the CR LF, which the comparison adds.
  std::string line;
};

TEST_F(WriterTest, LaysOutItemsOnOneLine) {
  const std::string name = "points.txt" + blanks(245);  // a 255-character name variable
  const std::string text49(49, 'q');
  // The fixture's record length of 1024 holds every line here, the longest being 1 + 8 + 255 = 264
  // characters, so no case continues on a second line. The two one-blank cases take different
  // paths: with no items write_end places the blank, while for an empty text write_text places it
  // as the opening blank. After a number the opening blank is no longer pending, so an empty text
  // adds just the separator and the line has 13 characters.
  const std::vector<LineCase> cases = {
      {"integers with comma items: 40 characters",
       {I(1), kComma, I(2), kComma, I(3)},
       blanks(11) + "1 ," + blanks(11) + "2 ," + blanks(11) + "3"},
      {"a text of 8 and an integer: 21 characters",
       {T("ifault ="), I(5)},
       " ifault =" + blanks(11) + "5"},
      {"a text of 49 alone: 50 characters", {T(text49)}, " " + text49},
      {"a literal and a 255-character name keep the name's trailing blanks",
       {T("infile: "), T(name)},
       " infile: " + name},
      {"a text after a number gets one blank", {I(42), T("abc")}, blanks(10) + "42 abc"},
      {"a number after a text gets none", {T("abc"), I(-7)}, " abc" + blanks(10) + "-7"},
      {"texts in a row get no separator", {T("ab"), T("cd")}, " abcd"},
      {"trailing blanks of a text stay", {T("ab  ")}, " ab  "},
      {"any byte of a text stays as it is",
       {T(std::string("a\0b\xff\t", 5))},
       " " + std::string("a\0b\xff\t", 5)},
      {"integers from zero to the extremes",
       {I(0), I(-1), I(INT32_MAX), I(INT32_MIN)},
       blanks(11) + "0" + blanks(10) + "-1" + blanks(2) + "2147483647" + " -2147483648"},
      {"a fixed-form real, then a comma item: five blanks between",
       {R(1.5f), kComma},
       blanks(3) + "1.500000" + blanks(4) + " ,"},
      {"a centre record with two coordinates: 26 + 17 * 2 characters",
       {I(1), kComma, I(3), kComma, R(0.5f), kComma, R(-2.0f)},
       blanks(11) + "1 ," + blanks(11) + "3 ," + "  0.5000000    " + " ," + "  -2.000000    "},
      {"reals of every kind field against field",
       {R(0.0f), R(-1.0e-10f), R(INFINITY), R(-NAN)},
       "  0.0000000E+00" + std::string(" -1.0000000E-10") + " Infinity      " +
           " NaN           "},
      {"a statement with no items is one blank", {}, " "},
      {"an empty text alone is one blank", {T("")}, " "},
      {"an empty text after a number leaves the separator", {I(1), T("")}, blanks(11) + "1 "},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    // Truncating does not move the file offset. Without the rewind, a record written at the old
    // offset would leave a gap of zero bytes in front of it.
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    EXPECT_EQ(write_statement(unit_, c.items), 0);
    EXPECT_EQ(contents(), c.line + "\r\n");
  }
}

TEST_F(WriterTest, LongRecordStaysOnOneLineWhenTheRecordLengthAllows) {
  // Nothing depends on the 50 coordinates of the report: 1000 of them on a long enough line.
  constexpr int kCoordinates = 1000;
  // Exactly the length of the line: 12 + 2 + 12 for two integers with a comma between them, then 2
  // + 15 for each comma and real, 17026 in all. One character less would push the last real onto a
  // continuation line.
  unit_.record_length = 26 + 17 * kCoordinates;
  std::vector<Item> items = {I(1), kComma, I(2)};
  std::string line = blanks(11) + "1 ," + blanks(11) + "2";
  for (int j = 0; j < kCoordinates; ++j) {
    items.push_back(kComma);
    items.push_back(R(1.0f));
    line += " ," + blanks(3) + "1.000000" + blanks(4);
  }
  EXPECT_EQ(write_statement(unit_, items), 0);
  EXPECT_EQ(contents(), line + "\r\n");
}

// ---------------------------------------------------------------------------------------------
// Continuation lines when a record outgrows the record length.

struct ContinuationCase {
  const char* what;
  int32_t record_length;
  std::vector<Item> items;
  std::vector<std::string> lines;
};

// Whether a text moves to a new line is decided by the room before its separator is placed. At
// width 20, I(1) leaves room for 8: a text of 8 therefore stays, its separator takes one place,
// "1234567" fills the line and "8" goes over. A text of 10 exceeds those 8, so it starts the next
// line whole and the separator remains at the end of the first.
TEST_F(WriterTest, ContinuesOnNewLines) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  // 40 characters. At width 15 each line gives one place to the opening blank, so the text splits
  // into 14, 14 and 12.
  const std::string forty = alphabet + alphabet.substr(0, 14);
  const std::string twenty = alphabet.substr(0, 20);
  const std::vector<ContinuationCase> cases = {
      {"a number that does not fit opens the next line with its own field",
       30,
       {I(1), I(2), I(3)},
       {blanks(11) + "1" + blanks(11) + "2", blanks(11) + "3"}},
      {"numbers that fill the line exactly stay on it",
       24,
       {I(1), I(2)},
       {blanks(11) + "1" + blanks(11) + "2"}},
      {"a real on a line of 15 after a real", 15, {R(1.0f), R(2.0f)},
       {"   1.000000    ", "   2.000000    "}},
      {"a number that does not fit after a text", 20, {T("abcdefghij"), I(5)},
       {" abcdefghij", blanks(11) + "5"}},
      {"a text that does not fit in the room it found starts a line with a blank; the "
       "separator it got stays behind",
       20,
       {I(7), T("abcdefghij")},
       {blanks(11) + "7 ", " abcdefghij"}},
      {"a text after a text that does not fit", 20, {T("abcdefghij"), T("klmnopqrstuv")},
       {" abcdefghij", " klmnopqrstuv"}},
      {"a text longer than a line is carried over, each line opening with a blank",
       15,
       {T(forty)},
       {" " + forty.substr(0, 14), " " + forty.substr(14, 14), " " + forty.substr(28)}},
      {"a text after a number, longer than a line",
       25,
       {I(1), T(alphabet)},
       {blanks(11) + "1 ", " " + alphabet.substr(0, 24), " yz"}},
      {"a text that fits the line only without its opening blank", 20, {T(twenty.substr(0, 19))},
       {" " + twenty.substr(0, 19)}},
      {"a text as long as the line: the opening blank pushes its last character over",
       20,
       {T(twenty)},
       {" " + twenty.substr(0, 19), " " + twenty.substr(19)}},
      {"a text that fits the room but not after its separator", 20, {I(1), T("12345678")},
       {blanks(11) + "1 1234567", " 8"}},
      {"a text after a number that filled the line gets no separator",
       24,
       {I(1), I(2), T("x")},
       {blanks(11) + "1" + blanks(11) + "2", " x"}},
      {"a record length below the widest field counts as 15", 5, {R(1.0f), I(2)},
       {"   1.000000    ", blanks(11) + "2"}},
      {"so does a negative one", -1, {I(1), I(2)}, {blanks(11) + "1", blanks(11) + "2"}},
  };
  for (const ContinuationCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    // Lengths below 15, negative ones included, give lines of 15, which hold one integer each
    // since a second would need 24.
    unit_.record_length = c.record_length;
    EXPECT_EQ(write_statement(unit_, c.items), 0);
    EXPECT_EQ(contents(), as_records(c.lines));
  }
}

// Goes up and then down in width on one unit, so the line buffer made for one length has to be
// resized for the next. At 30 two integers take 24 and the third needs 12 of the remaining 6; at
// 15 each integer gets its own line.
TEST_F(WriterTest, LineFollowsAChangedRecordLength) {
  unit_.record_length = 30;
  EXPECT_EQ(write_statement(unit_, {I(1), I(2), I(3)}), 0);
  unit_.record_length = 1024;
  EXPECT_EQ(write_statement(unit_, {I(1), I(2), I(3)}), 0);
  unit_.record_length = 15;
  EXPECT_EQ(write_statement(unit_, {I(4), I(5)}), 0);
  EXPECT_EQ(contents(), as_records({blanks(11) + "1" + blanks(11) + "2", blanks(11) + "3",
                                    blanks(11) + "1" + blanks(11) + "2" + blanks(11) + "3",
                                    blanks(11) + "4", blanks(11) + "5"}));
}

// ---------------------------------------------------------------------------------------------
// Emitting lines.

TEST(WriterRecords, EachLineWithItsLineEndIsOneWrite) {
  // A packet socket keeps the boundaries of writes: one packet per write.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  // A real fills a line of 15 completely, so each further real first emits the line before it, and
  // write_end emits the last one: three packets of 17 bytes from one statement.
  Unit unit(kReportUnit, "report", ends[0], StreamKind::kFile, 15);
  EXPECT_EQ(write_statement(unit, {R(1.0f), R(2.0f), R(3.0f)}), 0);
  EXPECT_EQ(write_statement(unit, {}), 0);

  std::vector<std::string> packets;
  char buffer[256];
  for (;;) {
    // Both ends are still open, so a blocking call would hang once the queue is empty; with
    // MSG_DONTWAIT it fails instead and ends the loop.
    const ssize_t length = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0) break;
    packets.emplace_back(buffer, static_cast<size_t>(length));
  }
  EXPECT_EQ(packets, (std::vector<std::string>{"   1.000000    \r\n", "   2.000000    \r\n",
                                               "   3.000000    \r\n", " \r\n"}));
  close(ends[0]);
  close(ends[1]);
}

TEST_F(WriterTest, FirstRecordCutsTheOldContent) {
  struct Case {
    const char* what;
    std::string old_content;
    int32_t record_length;
    std::vector<Item> items;
    std::string first_record;  // the file after the first statement
  };
  const Case cases[] = {
      {"after its line", std::string(200, 'X') + "\r\n", 1024, {I(1)}, blanks(11) + "1\r\n"},
      // The cut follows the whole record, continuation lines included.
      {"after its continuation line", std::string(200, 'X'), 15, {I(1), I(2)},
       as_records({blanks(11) + "1", blanks(11) + "2"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    set_old_content(c.old_content);
    // Set again for each case, because the first statement is expected to clear it.
    unit_.sink.cut_pending = true;
    unit_.record_length = c.record_length;
    EXPECT_EQ(write_statement(unit_, c.items), 0);
    // The old content is longer than the new record, 28 bytes against 200 in the second case, so
    // leftover X characters would show if the cut were missing or came at the wrong place.
    EXPECT_EQ(contents(), c.first_record);
    EXPECT_FALSE(unit_.sink.cut_pending);
    // Later records are only added.
    EXPECT_EQ(write_statement(unit_, {I(3)}), 0);
    // The second statement runs with no cut pending and must leave the first record in place.
    EXPECT_EQ(contents(), c.first_record + blanks(11) + "3\r\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Failures.

TEST_F(WriterTest, ReadOnlyUnitWritesNothingAndKeepsItsContent) {
  set_old_content("old report\r\n");
  unit_.sink.cut_pending = true;
  unit_.read_only = true;
  EXPECT_EQ(write_statement(unit_, {T("n ="), I(3), R(1.0f)}), kWriteReadOnly);
  EXPECT_EQ(contents(), "old report\r\n");
  // The statement fails in write_begin, so write_end emits no line and the pending cut is not
  // carried out either.
  EXPECT_TRUE(unit_.sink.cut_pending);
}

TEST(WriterFailures, RefusedWriteIsKeptUntilTheEndOfTheStatement) {
  const int full = open("/dev/full", O_WRONLY);  // every write fails: no space left
  if (full < 0) GTEST_SKIP() << "/dev/full cannot be opened here: " << std::strerror(errno);
  Unit unit(kReportUnit, "/dev/full", full, StreamKind::kFile, 15);
  // The first continuation line fails; the items after it write nothing.
  EXPECT_EQ(write_statement(unit, {R(1.0f), R(2.0f), T("abc"), I(4)}), kWriteError);
  EXPECT_EQ(unit.os_error, ENOSPC);
  close(unit.fd);

  // The next statement starts afresh: nothing of the failed one is left in the line. (The
  // unit's stream is put onto a file that takes the record, keeping the writer's state.)
  unit.fd = memfd_create("report", 0);
  ASSERT_GE(unit.fd, 0);
  // The sink is built from a descriptor, so it is replaced along with unit.fd; unit.output is left
  // as the failed statement left it, which is what the next statement has to cope with.
  unit.sink = ByteSink(unit.fd, StreamKind::kFile);
  EXPECT_EQ(write_statement(unit, {I(5)}), 0);
  EXPECT_EQ(read_all(unit.fd), blanks(11) + "5\r\n");
  close(unit.fd);
}

TEST(WriterFailures, FailedCutIsAWriteErrorAfterTheRecordWentOut) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  Unit unit(kReportUnit, "pipe", pipe_ends[1], StreamKind::kFile);
  unit.sink.cut_pending = true;  // a pipe cannot be cut
  // The bytes go out before the cut is tried, so the statement reports an error although its
  // record has been written; the read below finds all 14 bytes in the pipe.
  EXPECT_EQ(write_statement(unit, {I(1)}), kWriteError);
  char buffer[64];
  const ssize_t length = read(pipe_ends[0], buffer, sizeof buffer);
  // A failed read returns -1, which as a size_t would be a huge length; clamping to 0 turns it
  // into an ordinary mismatch.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(length, 0))),
            blanks(11) + "1\r\n");
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace as136::textio
