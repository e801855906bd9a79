#include "textio/reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "textio/messages.h"
#include "port/system_calls.h"
#include "textio/unit.h"

namespace as136::textio {
namespace {

using testing::kDataUnit;

#ifdef AS136_SANITIZE
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_rest(int fd) {
  std::string rest;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  return rest;
}

// A unit over an in-memory file holding `text`, as the run connects a data file (or, with
// kStandardInput, as standard input redirected from a file).
class MemoryUnit {
 public:
  explicit MemoryUnit(std::string_view text, StreamKind stream = StreamKind::kFile,
                      int32_t record_length = kDefaultRecordLength)
      : fd_(::memfd_create("reader_test", 0)),
        unit(stream == StreamKind::kStandardInput ? kStandardInputUnit : kDataUnit, "memory", fd_,
             stream, record_length) {
    EXPECT_GE(fd_, 0);
    write_all(fd_, text);
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryUnit() { ::close(fd_); }
  MemoryUnit(const MemoryUnit&) = delete;
  MemoryUnit& operator=(const MemoryUnit&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;

 public:
  Unit unit;
};

// The items of one statement, described by a string of kinds: 'i' integer, 'r' real, 't' text
// of kTextLength characters. Items start out holding marks that no value gives, so that an
// unchanged item shows as "_".
constexpr size_t kTextLength = 12;
constexpr int32_t kIntMark = -123456789;
constexpr uint32_t kRealMark = 0x7FA5A5A5u;  // a NaN the reader never stores

struct Items {
  explicit Items(std::string_view kinds) : kinds(kinds) {
    for (const char k : kinds) {
      ints.push_back(kIntMark);
      reals.push_back(std::bit_cast<float>(kRealMark));
      texts.emplace_back(kTextLength, '~');
      (void)k;
    }
  }
  std::string kinds;
  std::vector<int32_t> ints;
  std::vector<float> reals;
  std::vector<std::string> texts;
};

std::string show_real(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  if (b == kRealMark) return "_";
  if (std::isnan(x)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "nan:%08x", b);
    return buf;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);  // shortest text that reads back exactly
  return std::string(buf, r.ptr);
}

// Items as text: integers in decimal, reals in the shortest form that reads back to the same
// bits, texts in brackets without their blank padding; "_" for an item left unchanged.
std::string show(const Items& items) {
  std::string out;
  for (size_t i = 0; i < items.kinds.size(); ++i) {
    if (i > 0) out += ' ';
    switch (items.kinds[i]) {
      case 'i':
        out += items.ints[i] == kIntMark ? "_" : std::to_string(items.ints[i]);
        break;
      case 'r':
        out += show_real(items.reals[i]);
        break;
      default: {
        const std::string& t = items.texts[i];
        if (t == std::string(kTextLength, '~')) {
          out += "_";
        } else {
          out += "[" + t.substr(0, t.find_last_not_of(' ') + 1) + "]";
        }
      }
    }
  }
  return out;
}

// One statement over `items` with `state`. Returns read_end's outcome.
int run_statement(Unit& unit, Items& items, bool end_branch, ReadState& state) {
  read_begin(state, unit, end_branch);
  for (size_t i = 0; i < items.kinds.size(); ++i) {
    switch (items.kinds[i]) {
      case 'i': read_int32(state, items.ints[i]); break;
      case 'r': read_real32(state, items.reals[i]); break;
      default: read_text(state, items.texts[i].data(), kTextLength); break;
    }
  }
  return read_end(state);
}

// The same with a state of its own.
int run_statement(Unit& unit, Items& items, bool end_branch) {
  ReadState state;
  return run_statement(unit, items, end_branch, state);
}

// One statement of fresh items on `text`: "outcome: items".
std::string one_statement(std::string_view text, std::string_view kinds, bool end_branch) {
  MemoryUnit m(text);
  Items items(kinds);
  const int outcome = run_statement(m.unit, items, end_branch);
  return std::to_string(outcome) + ": " + show(items);
}

// Statements with an end-of-file branch, one after another as the point loop runs them (with one
// state that each statement starts over), until one does not complete:
// "items | items | outcome: items".
std::string all_statements(std::string_view text, std::string_view kinds) {
  MemoryUnit m(text);
  std::string out;
  ReadState state;
  for (int guard = 0; guard < 1000; ++guard) {
    Items items(kinds);
    const int outcome = run_statement(m.unit, items, true, state);
    if (outcome != 0) return out + std::to_string(outcome) + ": " + show(items);
    out += show(items) + " | ";
  }
  return out + "no end";
}

struct Case {
  const char* text;
  const char* expected;  // "outcome: items"
};

void check_cases(std::string_view kinds, bool end_branch, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input \"" << c.text << "\"");
    EXPECT_EQ(one_statement(c.text, kinds, end_branch), c.expected);
  }
}

// --- The parameter statement: three integers and two texts, no end-of-file branch --------------

// Unit 5, connected to standard input that is `fd`.
Unit standard_input_over(int fd) {
  return Unit(kStandardInputUnit, "CONIN$", fd, StreamKind::kStandardInput);
}

TEST(ReaderParameters, SeparatorsAndLayout) {
  check_cases("iiitt", false, {
      {"5 3 10 in.dat out.rep\n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"5\n3\n10\nin.dat\nout.rep\n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"5,3,10,in.dat,out.rep\n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"  5 ,\t3,  10 ,in.dat ,  out.rep  \n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"5 3 10 in.dat out.rep", "0: 5 3 10 [in.dat] [out.rep]"},  // no LF at the end
      {"5 3 10 in.dat out.rep\r\n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"5\r\n3\r\n10\r\nin.dat\r\nout.rep\r\n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"\n\n  \n5 3 10 in.dat out.rep\n", "0: 5 3 10 [in.dat] [out.rep]"},
      {"5 3 10 a b c d\n", "0: 5 3 10 [a] [b]"},  // values beyond the items are not looked at
      {"5 3 10 a b 'unclosed\n", "0: 5 3 10 [a] [b]"},
  });
}

TEST(ReaderParameters, CommasAndNulls) {
  check_cases("iiitt", false, {
      {"5,,10 a b\n", "0: 5 _ 10 [a] [b]"},
      {"5, ,10 a b\n", "0: 5 _ 10 [a] [b]"},
      {"5 , , 10 a b\n", "0: 5 _ 10 [a] [b]"},
      {",5 3 a b\n", "0: _ 5 3 [a] [b]"},  // a comma before the first value
      {"\n\n,5 3 a b\n", "0: _ 5 3 [a] [b]"},
      {",,,,,\n", "0: _ _ _ _ _"},
      {"5 3 10 , b c\n", "0: 5 3 10 [b] [c]"},  // one separator; the text is the next value
      {"5 3 10 ,, b c\n", "0: 5 3 10 _ [b]"},
      // A comma that starts a record separates the value that ended the line before ...
      {"5\n,3\n,10\n,a\n,b\n", "0: 5 3 10 [a] [b]"},
      {"5\n\n\n,3 10 a b\n", "0: 5 3 10 [a] [b]"},
      // ... unless that line already ended in a comma.
      {"5,\n,10 a b\n", "0: 5 _ 10 [a] [b]"},
      {"5 ,  \n  , 10 a b\n", "0: 5 _ 10 [a] [b]"},
      {"5,\n3 4 a b\n", "0: 5 3 4 [a] [b]"},
      {"5\n,\n,10 a b\n", "0: 5 _ 10 [a] [b]"},
      {"5,,\n10 a b\n", "0: 5 _ 10 [a] [b]"},
      {"5,,\n,10 a b\n", "0: 5 _ _ [10] [a]"},
  });
}

TEST(ReaderParameters, RepeatGroups) {
  check_cases("iiitt", false, {
      {"3*4 a.dat b.rep\n", "0: 4 4 4 [a.dat] [b.rep]"},
      {"2*5 7 a b\n", "0: 5 5 7 [a] [b]"},
      {"1 2 3 2*x\n", "0: 1 2 3 [x] [x]"},
      {"1 2 3 2*'a b'\n", "0: 1 2 3 [a b] [a b]"},
      {"0*5 3 4 a b\n", "0: 5 3 4 [a] [b]"},  // a count of zero or less acts as one
      {"-2*5 3 4 a b\n", "0: 5 3 4 [a] [b]"},
      {"+2*5 4 a b\n", "0: 5 5 4 [a] [b]"},
      {"2* 7 a b\n", "0: _ _ 7 [a] [b]"},  // r* repeats a null value
      {"2*\t7 a b\n", "0: _ _ 7 [a] [b]"},  // a TAB after the '*' as a blank
      {"2*,7 a b\n", "0: _ _ 7 [a] [b]"},
      {"2*\n7 a b\n", "0: _ _ 7 [a] [b]"},
      {"2*, ,7 a b\n", "0: _ _ _ [7] [a]"},
      {"1 2 3 1*,x\n", "0: 1 2 3 _ [x]"},
      {"9*1\n", "59: 1 1 1 _ _"},  // the group goes on into the text items
      {"1 2 3*7\n", "59: 1 2 7 _ _"},  // a number reaching a text item through the group
      {"99999999999*5\n", "64: _ _ _ _ _"},
      {"1.5*5\n", "64: _ _ _ _ _"},
      {"1e1*5\n", "64: _ _ _ _ _"},
      {"*5\n", "59: _ _ _ _ _"},
      {"-*5\n", "59: _ _ _ _ _"},
      {"2*3*4\n", "59: _ _ _ _ _"},
      {"2*'x'\n", "64: _ _ _ _ _"},
  });
}

TEST(ReaderParameters, Slash) {
  check_cases("iiitt", false, {
      {"5 / 7 8\n", "0: 5 _ _ _ _"},
      {"5/\n", "0: 5 _ _ _ _"},
      {"5,/\n", "0: 5 _ _ _ _"},
      {"/\n", "0: _ _ _ _ _"},
      {"\n/\n", "0: _ _ _ _ _"},
      // An unquoted name ends at a slash, and the slash ends the statement.
      {"5 3 10 data/pts.txt out.rep\n", "0: 5 3 10 [data] _"},
      {"5 3 10 'data/pts.txt' out.rep\n", "0: 5 3 10 [data/pts.txt] [out.rep]"},
      {"5 3 10 2*a/b\n", "0: 5 3 10 [a] _"},
      {"5 3 2*/\n", "0: 5 3 _ _ _"},
  });
}

TEST(ReaderParameters, Texts) {
  check_cases("iiitt", false, {
      {"1 2 3 'my file' out\n", "0: 1 2 3 [my file] [out]"},
      {"1 2 3 my file\n", "0: 1 2 3 [my] [file]"},
      {"1 2 3 'in.d\nat' out\n", "0: 1 2 3 [in.dat] [out]"},  // joined with nothing for the LF
      {"1 2 3 'in.d\r\nat' out\n", "0: 1 2 3 [in.dat] [out]"},
      {"1 2 3 'a\n\nb' c\n", "0: 1 2 3 [ab] [c]"},
      {"1 2 3 'it''s' \"say \"\"hi\"\"\"\n", "0: 1 2 3 [it's] [say \"hi\"]"},
      {"1 2 3 'a\"b' \"a'b\"\n", "0: 1 2 3 [a\"b] [a'b]"},
      {"1 2 3 'a,b /c' d\n", "0: 1 2 3 [a,b /c] [d]"},
      {"1 2 3 '' x\n", "0: 1 2 3 [] [x]"},  // an empty text: all blanks
      {"1 2 3 'x'\n'y'\n", "0: 1 2 3 [x] [y]"},
      {"1 2 3 it's ok\n", "0: 1 2 3 [it's] [ok]"},
      {"1 2 3 T .F.\n", "0: 1 2 3 [T] [.F.]"},  // truth values are texts here
      {"1 2 3 (a) -5\n", "0: 1 2 3 [(a)] [-5]"},
      {"1 2 3 abcdefghijklmnopq 'ABCDEFGHIJKLMNOPQ'\n", "0: 1 2 3 [abcdefghijkl] [ABCDEFGHIJKL]"},
      {"1 2 3 'abc\n", "59: 1 2 3 _ _"},  // end of file inside a quoted text
      {"1 2 3 'abc", "59: 1 2 3 _ _"},
  });
}

TEST(ReaderParameters, TextLengthLimit) {
  const std::string longest(kMaxTextLength, 'x');
  const std::string longer(kMaxTextLength + 1, 'x');
  const std::string expected = "[" + std::string(kTextLength, 'x') + "]";
  check_cases("tt", false, {
      {("'" + longest + "' b\n").c_str(), ("0: " + expected + " [b]").c_str()},
      {(longest + " b\n").c_str(), ("0: " + expected + " [b]").c_str()},
      {("'" + longer + "' b\n").c_str(), "59: _ _"},
      {(longer + " b\n").c_str(), "59: _ _"},
      // Doubled quotes count once; a text may span records up to the limit.
      {("'" + std::string(kMaxTextLength - 1, 'x') + "''' b\n").c_str(),
       "0: [xxxxxxxxxxxx] [b]"},
      {("'" + std::string(1000, 'x') + "\n" + std::string(1049, 'x') + "' b\n").c_str(),
       ("0: " + expected + " [b]").c_str()},
      {("'" + std::string(1000, 'x') + "\n" + std::string(1050, 'x') + "' b\n").c_str(),
       "59: _ _"},
  });
}

TEST(ReaderParameters, IntegerValues) {
  check_cases("iiitt", false, {
      {"2.9 1E3 1E20 a b\n", "0: 2 1000 -2147483648 [a] [b]"},
      {"-0.5 -2.9 -1E20 a b\n", "0: 0 -2 -2147483648 [a] [b]"},
      {"2147483647 -2147483648 +0 a b\n", "0: 2147483647 -2147483648 0 [a] [b]"},
      {"1.5+2 1.5D2 150 a b\n", "0: 150 150 150 [a] [b]"},
      {"2147483647.9 2147483648.0 -2147483648.9 a b\n", "0: 2147483647 -2147483648 -2147483648 [a] [b]"},
      {"1E308 5 5 a b\n", "0: -2147483648 5 5 [a] [b]"},
      {"2147483648\n", "64: _ _ _ _ _"},
      {"5 -2147483649\n", "64: 5 _ _ _ _"},
      {"1+5\n", "64: _ _ _ _ _"},
      {"1E309\n", "64: _ _ _ _ _"},  // overflows double precision
      {"1-2+3\n", "64: _ _ _ _ _"},
      {"1E5.5\n", "64: _ _ _ _ _"},
      {"5x\n", "59: _ _ _ _ _"},
      {"'5'\n", "64: _ _ _ _ _"},
      {"\"5\"\n", "64: _ _ _ _ _"},
      {"T\n", "64: _ _ _ _ _"},
      {".true.\n", "64: _ _ _ _ _"},
      {"f\n", "64: _ _ _ _ _"},
      {"INF\n", "64: _ _ _ _ _"},
      {"nan\n", "64: _ _ _ _ _"},
      {"(5 3 4 a b\n", "0: 5 3 4 [a] [b]"},  // an opening parenthesis is passed over
      {"((5\n", "59: _ _ _ _ _"},
      {")\n", "59: _ _ _ _ _"},
  });
}

TEST(ReaderParameters, NumberSyntax) {
  check_cases("i", false, {
      {"+-5\n", "59: _"},   {"5-\n", "59: _"},   {"1..2\n", "59: _"}, {"1e5e5\n", "59: _"},
      {"e5\n", "59: _"},    {".\n", "59: _"},    {"-\n", "59: _"},    {"+\n", "59: _"},
      {"1E+\n", "59: _"},   {"1-E5\n", "59: _"}, {"-E5\n", "59: _"},  {".E5\n", "59: _"},
      {"1+-2\n", "59: _"},  {"5x\n", "59: _"},   {"5'\n", "59: _"},   {"1\r2\n", "59: _"},
      {"\x01\n", "59: _"},  {"\xff\n", "59: _"}, {"0x10\n", "59: _"},
      {"1E\n", "0: 1"},     {"1.E-0\n", "0: 1"}, {"+.5E1\n", "0: 5"}, {"5)\n", "0: 5"},
      {"5,\n", "0: 5"},     {"5/\n", "0: 5"},
  });
  // NUL bytes are characters like any other.
  EXPECT_EQ(one_statement(std::string_view("5\0\n", 3), "i", false), "59: _");
  EXPECT_EQ(one_statement(std::string_view("\0 5\n", 4), "i", false), "59: _");
}

TEST(ReaderParameters, EndOfFile) {
  check_cases("iiitt", false, {
      {"", "24: _ _ _ _ _"},
      {"\n\n   \n", "24: _ _ _ _ _"},
      {"5 3 10\n", "24: 5 3 10 _ _"},
      {"5 3 10 a", "24: 5 3 10 [a] _"},
      {"5,", "24: 5 _ _ _ _"},
  });
  check_cases("iiitt", true, {
      {"", "-1: _ _ _ _ _"},
      {"5 3 10\n", "-1: 5 3 10 _ _"},
  });
}

// --- The point statement: n reals with an end-of-file branch -----------------------------------

TEST(ReaderPoints, Values) {
  check_cases("rrr", true, {
      {"1.5 2.5 3.5\n", "0: 1.5 2.5 3.5"},
      {"\t  \t   123456.75  \t  -0.5\t7\n", "0: 123456.75 -0.5 7"},  // long runs of blanks
      {"1.5D2 1.5Q2 1.5+2\n", "0: 150 150 150"},
      {"150 1.5d2 1.5q+2\n", "0: 150 150 150"},
      {"1E-46 1E-40 -0\n", "0: 0 1e-40 -0"},
      {"-1E-46 0 -0.0E5\n", "0: -0 0 -0"},
      {"1.5-3 1.5E 7\n", "0: 0.0015 1.5 7"},
      {"INF -Infinity nan\n", "0: inf -inf nan:ffc00000"},
      {"+nan -NAN +iNfInItY\n", "0: nan:7fc00000 nan:ffc00000 inf"},
      {"3.4028235E38 -3.4028235E38 1.17549435E-38\n", "0: 3.4028235e+38 -3.4028235e+38 1.1754944e-38"},
      {"0.1 16777217 16777219\n", "0: 0.1 16777216 16777220"},  // halfway: ties to even
      {"1,2,3\n", "0: 1 2 3"},
      {"1,,3\n", "0: 1 _ 3"},
      {"3*1.5\n", "0: 1.5 1.5 1.5"},
      {"2*-0 1\n", "0: -0 -0 1"},
      {"2* 5\n", "0: _ _ 5"},
      {"2*\t5\n", "0: _ _ 5"},
      {"2*INF 5\n", "0: inf inf 5"},
      {"1.0/\n", "0: 1 _ _"},
      {"1 2 /3\n", "0: 1 2 _"},
  });
}

TEST(ReaderPoints, Failures) {
  check_cases("rrr", true, {
      {"1E39\n", "64: _ _ _"},
      {"3.5E38\n", "64: _ _ _"},
      {"1.5 -3.5E38\n", "64: 1.5 _ _"},
      {"Infin\n", "64: _ _ _"},
      {"1 infinit\n", "64: 1 _ _"},
      {"1-2+3\n", "64: _ _ _"},
      {"'1.5'\n", "64: _ _ _"},
      {"T\n", "64: _ _ _"},
      {".t\n", "64: _ _ _"},
      {"1.5 2.5 x\n", "59: 1.5 2.5 _"},  // values stored before a failure stay stored
      {"1 x 3\n", "59: 1 _ _"},
      {"1 2..5 3\n", "59: 1 _ _"},
      {"1 2 3\x80\n", "59: 1 2 _"},
      {"*\n", "59: _ _ _"},
      {")\n", "59: _ _ _"},
  });
}

TEST(ReaderPoints, Pairs) {
  check_cases("rrr", true, {
      {"(1.5, 2.5) 3 4\n", "0: 1.5 3 4"},
      {"(1.5,2.5),3,4\n", "0: 1.5 3 4"},
      {"( 1.5 ,\n 2.5\n )\n3 4\n", "0: 1.5 3 4"},
      {"(\n1.5,2.5) 3 4\n", "0: 1.5 3 4"},
      {"(-inf, nan) (1E3, -INFIN) (2, 3.5D7)\n", "0: -inf 1000 2"},
      {"(1,2.) (1, 2.5e11) (1,N)\n", "0: 1 1 1"},
      {"2*(1,2) 3\n", "0: 1 1 3"},
      {"(1.5)\n", "59: 1.5 _ _"},  // the first number is stored before the pair is checked
      {"(1.5, x)\n", "59: 1.5 _ _"},
      {"(1.5, 2.5\n", "59: 1.5 _ _"},
      {"(1.5, 2.5", "59: 1.5 _ _"},
      {"(1.5, 2.5D-3)\n", "59: 1.5 _ _"},  // no sign in the second number's exponent
      {"(1.5, 2.5e)\n", "59: 1.5 _ _"},
      {"(1.5, .5)\n", "59: 1.5 _ _"},
      {"(1.5, infx)\n", "59: 1.5 _ _"},
      {"(1.5, 2, 3)\n", "59: 1.5 _ _"},
      {"((1.5, 2))\n", "59: _ _ _"},
      {"(2*1, 2)\n", "59: _ _ _"},
      {"(, 2)\n", "59: _ _ _"},
      {"(1E39, 2)\n", "64: _ _ _"},
  });
}

// A row of real items read at once takes the values one read_real32 per item would.
TEST(ReaderPoints, RowOfRealsAsItemByItem) {
  const char* const texts[] = {
      "1 2 3\n4 5 6\n",      "1.5,,2*3\n-7e-3 (1,2) 8\n", "1 2 / 9\n3 4 5\n",
      "1 x 3\n",              "1\n2\n",                    "  12345678901234567 .5 -0\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    MemoryUnit one_by_one(text);
    MemoryUnit row(text);
    ReadState a;
    ReadState b;
    for (int statement = 0; statement < 3; ++statement) {
      Items items("rrr");
      std::vector<float> values(3, std::bit_cast<float>(kRealMark));
      const int outcome_a = run_statement(one_by_one.unit, items, true, a);
      read_begin(b, row.unit, true);
      read_real32s(b, values.data(), values.size());
      EXPECT_EQ(read_end(b), outcome_a);
      EXPECT_EQ(testing::bits(values), testing::bits(items.reals));
    }
  }
}

TEST(ReaderPoints, StatementAfterStatement) {
  const Case cases[] = {
      {"1 2 3\n4 5 6\n", "1 2 3 | 4 5 6 | -1: _ _ _"},
      {"1 2\n3\n", "1 2 3 | -1: _ _ _"},                    // a point over two lines
      {"1 2 3 4\n5 6 7\n", "1 2 3 | 5 6 7 | -1: _ _ _"},    // the extra value is dropped
      {"1 2 3 4 5 6\n", "1 2 3 | -1: _ _ _"},
      {"3*7\n1 2 3\n", "7 7 7 | 1 2 3 | -1: _ _ _"},
      {"5*7\n1 2 3\n", "7 7 7 | 1 2 3 | -1: _ _ _"},        // the pending repeats are dropped
      {"1 2 3\n4 5", "1 2 3 | -1: 4 5 _"},                  // the file ends inside a point
      {"1 2 3\n\n\n  \n", "1 2 3 | -1: _ _ _"},             // blank lines at the end
      {"1 2 3", "1 2 3 | -1: _ _ _"},                      // the last line has no LF
      {"1 2 3\r\n4 5 6\r\n", "1 2 3 | 4 5 6 | -1: _ _ _"},
      {"1 2 3\r\n4 5 6", "1 2 3 | 4 5 6 | -1: _ _ _"},
      {"1.0/\n4 5 6\n", "1 _ _ | 4 5 6 | -1: _ _ _"},
      {"1 2 3\n4 x 6\n7 8 9\n", "1 2 3 | 59: 4 _ _"},
      {"", "-1: _ _ _"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input \"" << c.text << "\"");
    EXPECT_EQ(all_statements(c.text, "rrr"), c.expected);
  }
}

TEST(ReaderPoints, StatementsWithoutItems) {
  // With n = 0 every line, blank or not, completes one statement.
  EXPECT_EQ(all_statements("a\n\n1 2 3\n", ""), " |  |  | -1: ");
  EXPECT_EQ(all_statements("a", ""), " | -1: ");
  EXPECT_EQ(all_statements("", ""), "-1: ");
  EXPECT_EQ(one_statement("", "", false), "24: ");
}

// A data file larger than the read-ahead block: records cross block boundaries.
TEST(ReaderPoints, ManyRecords) {
  std::string text;
  const int count = 60000;
  std::vector<std::string> thirds;  // the third value of each line
  for (int i = 0; i < count; ++i) {
    std::string third = "-";
    third.append(std::to_string(i)).append("E-1");
    text.append(std::to_string(i)).append(" ").append(std::to_string(i)).append(".5 ");
    text.append(third).append(i % 3 == 0 ? "\r\n" : "\n");
    thirds.push_back(std::move(third));
  }
  MemoryUnit m(text);
  for (int i = 0; i < count; ++i) {
    float x[3];
    ReadState s;
    read_begin(s, m.unit, true);
    for (float& v : x) read_real32(s, v);
    ASSERT_EQ(read_end(s), 0);
    ASSERT_EQ(std::bit_cast<uint32_t>(x[0]), std::bit_cast<uint32_t>(static_cast<float>(i)));
    ASSERT_EQ(std::bit_cast<uint32_t>(x[1]), std::bit_cast<uint32_t>(static_cast<float>(i + 0.5)));
    ASSERT_EQ(std::bit_cast<uint32_t>(x[2]),
              std::bit_cast<uint32_t>(std::strtof(thirds[i].c_str(), nullptr)));
  }
  ReadState s;
  read_begin(s, m.unit, true);
  EXPECT_EQ(read_end(s), -1);
}

// Lines of random numbers in the forms data files hold (plain, fractional, exponent; short and
// long; runs of blanks and TABs of any length between them, CR LF or LF): every value read is the
// float nearest its text, whichever way the reader took it.
TEST(ReaderPoints, RandomNumbersReadExactly) {
  std::mt19937_64 rng(4242);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + pick(0, 9));
    return d;
  };
  const auto blanks = [&] {
    std::string b;
    for (int i = pick(1, pick(0, 5) == 0 ? 20 : 2); i > 0; --i) b += pick(0, 4) == 0 ? '\t' : ' ';
    return b;
  };
  constexpr int kValues = 6;
  const int lines = 20000;
  std::string text;
  std::vector<std::string> tokens;
  for (int line = 0; line < lines; ++line) {
    if (pick(0, 1)) text += blanks();
    for (int j = 0; j < kValues; ++j) {
      std::string token;
      do {  // a number a float can hold
        token.clear();
        if (pick(0, 2) == 0) token += '-';
        token += digits(pick(0, 9));
        if (pick(0, 4) != 0) token.append(".").append(digits(pick(0, 12)));
        if (token.find_first_of("0123456789") == std::string::npos) token += "0";
        if (pick(0, 2) == 0) {
          token += pick(0, 1) ? "e" : "E";
          token += pick(0, 2) == 0 ? "" : (pick(0, 1) ? "-" : "+");
          token += digits(pick(1, 3));
        }
      } while (std::isinf(std::strtof(token.c_str(), nullptr)));
      text += token;
      tokens.push_back(std::move(token));
      if (j + 1 < kValues) text += blanks();
    }
    if (pick(0, 1)) text += blanks();
    text += pick(0, 3) == 0 ? "\r\n" : "\n";
  }
  MemoryUnit m(text);
  ReadState s;
  for (int line = 0; line < lines; ++line) {
    float x[kValues];
    read_begin(s, m.unit, true);
    for (float& v : x) read_real32(s, v);
    ASSERT_EQ(read_end(s), 0) << "line " << line;
    for (int j = 0; j < kValues; ++j) {
      const std::string& token = tokens[static_cast<size_t>(line * kValues + j)];
      const float expected = std::strtof(token.c_str(), nullptr);
      ASSERT_EQ(std::bit_cast<uint32_t>(x[j]), std::bit_cast<uint32_t>(expected)) << token;
    }
  }
}

// --- Records of any length ----------------------------------------------------------------------

TEST(ReaderRecords, LongLines) {
  const size_t length = kSanitized ? (8u << 20) : (100u << 20);
  std::string text(length, ' ');
  text.replace(0, 3, "1.5");
  text.replace(length / 2, 5, "'a b'");
  text += "-2\n3 4\n";
  for (const int32_t record_length : {kDefaultRecordLength, 1}) {
    MemoryUnit m(text, StreamKind::kFile, record_length);
    Items items("rtr");
    ASSERT_EQ(run_statement(m.unit, items, true), 0);
    EXPECT_EQ(show(items), "1.5 [a b] -2");
    Items next("rr");
    ASSERT_EQ(run_statement(m.unit, next, true), 0);
    EXPECT_EQ(show(next), "3 4");
  }
}

TEST(ReaderRecords, LongLineFromPipeGrowsByteByByteBuffer) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string line = std::string(300000, ' ') + "7 8\nrest\n";
  std::thread writer([&] {
    write_all(p[1], line);
    ::close(p[1]);
  });
  Unit u = standard_input_over(p[0]);
  u.record_length = 16;
  Items items("ii");
  EXPECT_EQ(run_statement(u, items, false), 0);
  EXPECT_EQ(show(items), "7 8");
  writer.join();
  EXPECT_EQ(read_rest(p[0]), "rest\n");
  ::close(p[0]);
}

// The record buffer cannot grow: 98. The address space of a child process is limited, and the
// child reads a line of a gigabyte.
TEST(ReaderRecords, BufferThatCannotGrowFails98) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MemoryUnit m("");
        (void)!::ftruncate(m.fd(), off_t{1} << 30);  // a gigabyte of NUL bytes, no LF
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 512u << 20;
        ::setrlimit(RLIMIT_AS, &limit);
        ReadState s;
        read_begin(s, m.unit, true);
        std::_Exit(read_end(s));
      },
      ::testing::ExitedWithCode(kNoBufferMemory), "");
}

// A text item says when its value did not fit: a name cut to its item would name another file.
// Blanks (or NULs) beyond the item are no loss.
TEST(ReaderText, ValueThatDoesNotFitIsReportedCut) {
  struct TextCase {
    std::string value;
    bool cut;
  };
  const TextCase cases[] = {
      {std::string(8, 'a'), false},
      {std::string(10, 'a'), false},
      {std::string(11, 'a'), true},
      {"'" + std::string(10, 'a') + std::string(30, ' ') + "'", false},
      {"'" + std::string(10, 'a') + std::string(29, ' ') + "b'", true},
      {"3*" + std::string(12, 'a'), true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.value);
    MemoryUnit m(c.value + "\n");
    ReadState s;
    read_begin(s, m.unit, false);
    char item[10];
    EXPECT_EQ(read_text(s, item, sizeof item), c.cut);
    EXPECT_EQ(read_end(s), 0);
    EXPECT_EQ(std::string_view(item, 5), "aaaaa");
  }
}

// --- Standard input -----------------------------------------------------------------------------

// Standard input, from a file or from a pipe, is left right after the last line the statement
// used, for whoever reads it next; also when the record buffer starts smaller than a line, so
// that lines cross reads and the buffer grows.
TEST(ReaderStandardInput, LeftRightAfterTheLastLineUsed) {
  struct InputCase {
    const char* text;
    const char* items;  // the statement's items "iiitt"
    const char* rest;   // what is left of standard input
  };
  const InputCase cases[] = {
      {"5 3 10 a b\nnext line\n", "5 3 10 [a] [b]", "next line\n"},
      {"5\n3\n10\na\nb\nnext line\n", "5 3 10 [a] [b]", "next line\n"},
      {"\n\n5 3 10 a b c\n\nnext", "5 3 10 [a] [b]", "\nnext"},
      // A quoted text goes on at the start of the next line, with nothing put in between.
      {"5 3 10 'a\nb' c / d\nnext", "5 3 10 [ab] [c]", "next"},
      {"5 3 10 a b\r\nx", "5 3 10 [a] [b]", "x"},
      {"5 3 10 a b", "5 3 10 [a] [b]", ""},
  };
  struct BufferStartReset {
    ~BufferStartReset() { set_record_buffer_start(0); }
  } reset;
  constexpr size_t kBufferStarts[] = {0, 1, 4};  // 0: the reader's own choice
  for (const size_t buffer_start : kBufferStarts) {
    set_record_buffer_start(buffer_start);
    for (const InputCase& c : cases) {
      SCOPED_TRACE(c.text);
      SCOPED_TRACE("record buffer start " + std::to_string(buffer_start));
      {
        SCOPED_TRACE("from a file");
        MemoryUnit m(c.text, StreamKind::kStandardInput);
        Items items("iiitt");
        EXPECT_EQ(run_statement(m.unit, items, false), 0);
        EXPECT_EQ(show(items), c.items);
        EXPECT_EQ(read_rest(m.fd()), c.rest);
      }
      {
        SCOPED_TRACE("from a pipe");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        write_all(p[1], c.text);
        ::close(p[1]);
        Unit u = standard_input_over(p[0]);
        Items items("iiitt");
        EXPECT_EQ(run_statement(u, items, false), 0);
        EXPECT_EQ(show(items), c.items);
        EXPECT_EQ(read_rest(p[0]), c.rest);
        EXPECT_EQ(u.os_error, 0);
        ::close(p[0]);
      }
    }
  }
}

TEST(ReaderStandardInput, FileStartedInTheMiddle) {
  MemoryUnit m("skipped\n1 2 3 a b\nrest\n", StreamKind::kStandardInput);
  ::lseek(m.fd(), 8, SEEK_SET);
  Items items("iiitt");
  EXPECT_EQ(run_statement(m.unit, items, false), 0);
  EXPECT_EQ(show(items), "1 2 3 [a] [b]");
  EXPECT_EQ(read_rest(m.fd()), "rest\n");
}

// Counts the reads and looks (tee) that reach standard input's pipe.
struct PipeCalls {
  static inline int fd = -1;
  static inline int reads = 0;
  static inline int looks = 0;
  static ssize_t read(int from, void* into, size_t count) {
    if (from == fd) ++reads;
    return ::read(from, into, count);
  }
  static ssize_t tee(int from, int to, size_t count, unsigned int flags) {
    if (from == fd) ++looks;
    return ::tee(from, to, count, flags);
  }
};

// Points piped on standard input are looked at a block at a time and consumed a record at a
// time: after each statement the pipe holds exactly what follows its last line.
TEST(ReaderStandardInput, PipeIsLookedIntoByBlocksAndConsumedByRecords) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string points;
  for (int i = 0; i < 1000; ++i) points += std::to_string(i) + ".5 2\n";
  write_all(p[1], points + "rest\n");  // within the pipe's room
  ::close(p[1]);
  PipeCalls::fd = p[0];
  PipeCalls::reads = PipeCalls::looks = 0;
  port::system_calls().read = PipeCalls::read;
  port::system_calls().tee = PipeCalls::tee;
  Unit u = standard_input_over(p[0]);
  int statements = 0;
  for (; statements < 600; ++statements) {
    Items items("rr");
    ASSERT_EQ(run_statement(u, items, true), 0);
    ASSERT_EQ(show(items), std::to_string(statements) + ".5 2");
  }
  port::system_calls() = port::real_system_calls();
  EXPECT_LE(PipeCalls::looks, 2);
  // Byte by byte it would take some 7 reads per record.
  EXPECT_LE(PipeCalls::reads, statements);
  EXPECT_EQ(read_rest(p[0]), points.substr(points.find("\n600.5 ") + 1) + "rest\n");
  ::close(p[0]);
}

// The look-ahead's private pipe given back between statements (a file to connect found no
// descriptor left): the records the reader holds are still taken and consumed one by one, what
// comes after is read a byte at a time, and the pipe is still consumed only through the last
// record used.
TEST(ReaderStandardInput, LookAheadGivenBackReadsOnAByteAtATime) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  write_all(p[1], "1 2\n3 4\n");
  PipeCalls::fd = p[0];
  PipeCalls::reads = PipeCalls::looks = 0;
  port::system_calls().read = PipeCalls::read;
  port::system_calls().tee = PipeCalls::tee;
  Unit u = standard_input_over(p[0]);
  Items first("ii");
  ASSERT_EQ(run_statement(u, first, false), 0);
  EXPECT_EQ(show(first), "1 2");
  EXPECT_EQ(PipeCalls::looks, 1);
  ASSERT_NE(u.source, nullptr);
  EXPECT_TRUE(u.source->give_back_descriptors());
  EXPECT_FALSE(u.source->give_back_descriptors()) << "given back once";
  write_all(p[1], "5 6\nrest\n");
  ::close(p[1]);
  const int reads_before = PipeCalls::reads;
  for (const char* expected : {"3 4", "5 6"}) {
    Items items("ii");
    ASSERT_EQ(run_statement(u, items, false), 0);
    EXPECT_EQ(show(items), expected);
  }
  port::system_calls() = port::real_system_calls();
  EXPECT_EQ(PipeCalls::looks, 1) << "no look after the pipe was given back";
  // "3 4" was looked at before: consumed with one read. "5 6" was not: a read per byte.
  EXPECT_EQ(PipeCalls::reads - reads_before, 1 + 4);
  EXPECT_EQ(read_rest(p[0]), "rest\n");
  ::close(p[0]);
}

// Waits until `done` says so; false after twenty seconds.
template <class Condition>
bool wait_until(const Condition& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The looks (tee) into standard input's pipe that found bytes, and how many each found.
struct PieceLooks {
  static inline std::atomic<int> found{0};
  static inline std::vector<ssize_t> sizes;  // only the reading thread touches it
  static ssize_t tee(int from, int to, size_t count, unsigned int flags) {
    const ssize_t n = ::tee(from, to, count, flags);
    if (n > 0) {
      sizes.push_back(n);
      ++found;
    }
    return n;
  }
};

// A line that arrives in pieces, each written only once the reader has looked at the one
// before: what was looked at of it is consumed with it, and nothing of the next line. Each
// look found one piece, the last one with the next line.
TEST(ReaderStandardInput, PipeLineInPiecesKeepsWhatFollows) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  PieceLooks::found = 0;
  PieceLooks::sizes.clear();
  port::system_calls().tee = PieceLooks::tee;
  const std::string pieces[] = {"5 3", " 10 a", " b\nnext line\n"};
  std::thread writer([&] {
    int written = 0;
    for (const std::string& piece : pieces) {
      if (!wait_until([&] { return PieceLooks::found == written; })) break;
      write_all(p[1], piece);
      ++written;
    }
    ::close(p[1]);
  });
  Unit u = standard_input_over(p[0]);
  Items items("iiitt");
  EXPECT_EQ(run_statement(u, items, false), 0);
  writer.join();
  port::system_calls() = port::real_system_calls();
  EXPECT_EQ(show(items), "5 3 10 [a] [b]");
  EXPECT_EQ(PieceLooks::sizes, (std::vector<ssize_t>{3, 5, 13}));
  EXPECT_EQ(read_rest(p[0]), "next line\n");
  ::close(p[0]);
}

TEST(ReaderStandardInput, PipeEndingEarlyIsEndOfFileWithBrokenPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  write_all(p[1], "5 3\n10");
  ::close(p[1]);
  Unit u = standard_input_over(p[0]);
  Items items("iiitt");
  EXPECT_EQ(run_statement(u, items, false), kEndOfFile);
  EXPECT_EQ(show(items), "5 3 10 _ _");
  EXPECT_EQ(u.os_error, EPIPE);
  ::close(p[0]);
}

// Unit 5 not yet connected is connected to the process's standard input by its first read. The
// child process gets a pipe as its standard input; the test process's own is never read.
TEST(ReaderStandardInput, FirstReadConnectsUnit5) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int p[2];
        if (::pipe(p) != 0) std::_Exit(100);
        const char text[] = "5 3 10 a b\nrest\n";
        if (::write(p[1], text, sizeof text - 1) != sizeof text - 1) std::_Exit(101);
        ::close(p[1]);
        ::dup2(p[0], STDIN_FILENO);
        Unit u(kStandardInputUnit);
        Items items("iiitt");
        const int outcome = run_statement(u, items, false);
        const bool ok = outcome == 0 && u.connected && u.name == "CONIN$" &&
                        u.stream == StreamKind::kStandardInput &&
                        show(items) == "5 3 10 [a] [b]" && read_rest(STDIN_FILENO) == "rest\n";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- System errors ------------------------------------------------------------------------------

TEST(ReaderSystem, ReadErrorFails39WithTheErrorCode) {
  Unit u(kDataUnit, "/", ::open("/", O_RDONLY | O_DIRECTORY), StreamKind::kFile);
  ASSERT_GE(u.fd, 0);
  Items items("r");
  EXPECT_EQ(run_statement(u, items, true), kReadError);
  EXPECT_EQ(u.os_error, EISDIR);
  ::close(u.fd);
}

void ignore_signal(int) {}

// Whether thread `tid` of this process is blocked in a read of `fd`, as the system shows it.
bool blocked_reading(pid_t tid, int fd) {
  std::istringstream call(testing::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  std::string first_argument;
  call >> number >> first_argument;
  return call && number == SYS_read && first_argument == "0x" + std::to_string(fd);
}

// A read interrupted by a signal is taken up again. The signal is sent once the reading thread
// is blocked in the read, and the data only once that read has returned interrupted.
TEST(ReaderSystem, InterruptedReadIsRetried) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: read() returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  static std::atomic<int> interrupted;
  interrupted = 0;
  port::SystemCalls& os = port::system_calls();
  os.read = [](int fd, void* into, size_t count) -> ssize_t {
    const ssize_t n = port::real_system_calls().read(fd, into, count);
    if (n < 0 && errno == EINTR) ++interrupted;
    return n;
  };
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pthread_t reader = ::pthread_self();
  const pid_t reader_tid = ::gettid();
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto wait_for = [&](const auto& state) {
      while (!state()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    };
    if (wait_for([&] { return blocked_reading(reader_tid, p[0]); })) {
      ::pthread_kill(reader, SIGUSR1);
      wait_for([] { return interrupted > 0; });
    }
    write_all(p[1], "1.5 2.5\n");
    ::close(p[1]);
  });
  Unit u(kDataUnit, "pipe", p[0], StreamKind::kFile);
  Items items("rr");
  const int outcome = run_statement(u, items, true);
  writer.join();
  os = port::real_system_calls();
  ::close(p[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(interrupted, 1) << "the read was not interrupted";
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(show(items), "1.5 2.5");
}

// The system's reads as a test can shape them through the table of system calls: every other
// read interrupted, the rest cut short to one byte. The values come out the same.
TEST(ReaderSystem, InterruptedAndShortReadsGiveTheSameValues) {
  static int calls = 0;
  calls = 0;
  port::SystemCalls& os = port::system_calls();
  os.read = [](int fd, void* into, size_t) -> ssize_t {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return port::real_system_calls().read(fd, into, 1);
  };
  MemoryUnit m("1.5 -2e3\n(3,4) 5*7.25\n");
  Items items("rrrrr");
  const int outcome = run_statement(m.unit, items, true);
  os = port::real_system_calls();
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(show(items), "1.5 -2000 3 7.25 7.25");
  EXPECT_GT(calls, 20);
}

// A read that finds a non-blocking descriptor empty waits on it with poll, through the table, and
// reads again; a wait that fails is a read failure with the wait's errno.
TEST(ReaderSystem, EmptyNonBlockingDescriptorIsWaitedOn) {
  struct Case {
    const char* name;
    int poll_error;  // 0: the wait succeeds
    int outcome;
    const char* values;
  };
  const Case cases[] = {
      {"the wait succeeds", 0, 0, "1.5 2.5"},
      {"the wait fails", EIO, kReadError, "_ _"},
  };
  static int polls = 0, error = 0;
  static bool empty = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    polls = 0;
    error = c.poll_error;
    empty = true;
    port::SystemCalls& os = port::system_calls();
    os.read = [](int fd, void* into, size_t count) -> ssize_t {
      if (empty) {
        errno = EAGAIN;
        return -1;
      }
      return port::real_system_calls().read(fd, into, count);
    };
    os.poll = [](struct pollfd*, nfds_t count, int) -> int {
      ++polls;
      if (error != 0) {
        errno = error;
        return -1;
      }
      empty = false;  // the data has come
      return static_cast<int>(count);
    };
    MemoryUnit m("1.5 2.5\n");
    Items items("rr");
    const int outcome = run_statement(m.unit, items, true);
    os = port::real_system_calls();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(show(items), c.values);
    EXPECT_EQ(polls, 1);
    if (c.poll_error != 0) {
      EXPECT_EQ(m.unit.os_error, c.poll_error);
    }
  }
}

// A non-blocking standard input (a pipe) that is empty is waited on: each part of the line is
// written only once the reader waits for it, and the values come out whole.
TEST(ReaderSystem, NonBlockingStandardInputWaitsForData) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  static std::atomic<int> waits;
  waits = 0;
  port::system_calls().poll = [](struct pollfd* fds, nfds_t count, int timeout) -> int {
    ++waits;
    return ::poll(fds, count, timeout);
  };
  std::thread writer([&] {
    int written = 0;
    for (const char* part : {"5 3 10 ", "a b\nrest"}) {
      if (!wait_until([&] { return waits > written; })) break;
      write_all(p[1], part);
      ++written;
    }
    ::close(p[1]);
  });
  Unit u = standard_input_over(p[0]);
  Items items("iiitt");
  EXPECT_EQ(run_statement(u, items, false), 0);
  writer.join();
  port::system_calls() = port::real_system_calls();
  EXPECT_EQ(show(items), "5 3 10 [a] [b]");
  EXPECT_EQ(waits, 2) << "the reader did not wait for each part";
  ::close(p[0]);
}

// --- Any byte sequence gives values or a numbered failure ---------------------------------------

TEST(ReaderGarbage, RandomBytesEndInAnOutcome) {
  std::mt19937_64 rng(99);
  const char alphabet[] = "0123456789+-.eEdDqQ*,/ ()'\"\t\r\n\n\nTFinfaINFANx\0\x80\xff";
  const int files = kSanitized ? 300 : 3000;
  for (int f = 0; f < files; ++f) {
    std::string text;
    const size_t length = rng() % 400;
    for (size_t i = 0; i < length; ++i) {
      text += (rng() % 8 == 0) ? static_cast<char>(rng())
                               : alphabet[rng() % (sizeof alphabet - 1)];
    }
    MemoryUnit m(text, f % 2 == 0 ? StreamKind::kFile : StreamKind::kStandardInput,
                 static_cast<int32_t>(1 + rng() % 200));
    static const char* const kKinds[] = {"rrrrr", "iiitt", "t", "ri", "rtirt", ""};
    const char* const kinds = kKinds[f % 6];
    int statements = 0;
    for (int outcome = 0; outcome == 0; ++statements) {
      ASSERT_LE(statements, static_cast<int>(length) + 1) << "no progress";
      Items items(kinds);
      outcome = run_statement(m.unit, items, f % 3 != 0);
      ASSERT_TRUE(outcome == 0 || outcome == -1 || outcome == kEndOfFile ||
                  outcome == kSyntaxError || outcome == kConversionError)
          << outcome;
    }
  }
}

}  // namespace
}  // namespace as136::textio
