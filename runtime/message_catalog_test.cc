// The message templates and the buffer a diagnostic is assembled in.
#include "runtime/message_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace as136::runtime {
namespace {

// ---- Formatting of templates.

struct FormatCase {
  const char* format;
  std::initializer_list<FormatArg> args;
  const char* expected;
};

TEST(MessageFormat, Conversions) {
  const FormatCase cases[] = {
      {"unit %d, file %s", {5, "CONIN$"}, "unit 5, file CONIN$"},
      {"%i", {int32_t{0}}, "0"},
      {"%d", {int32_t{-42}}, "-42"},
      {"%ld", {INT64_MIN}, "-9223372036854775808"},
      {"%ld", {INT64_MAX}, "9223372036854775807"},
      {"0x%lx (%ld)", {int64_t{0xbeef}, int64_t{0xbeef}}, "0xbeef (48879)"},
      {"%lx", {int64_t{-1}}, "ffffffffffffffff"},
      // The code address: at least eight digits, all of a longer address.
      {"%8.8X", {int64_t{0x1234}}, "00001234"},
      {"%8.8X", {uint64_t{0x7ffd1234abcd}}, "7FFD1234ABCD"},
      {"%-17.17s|", {"abc"}, "abc              |"},
      {"%-17.17s|", {"a_very_long_routine_name"}, "a_very_long_routi|"},
      {"%10.10s|", {"Unknown"}, "   Unknown|"},
      {"%5d|%-5d|", {7, 7}, "    7|7    |"},
      {"%.3d", {-7}, "-007"},
      {"100%%", {}, "100%"},
      // What is not a conversion stands for itself; a missing or mismatched argument gives nothing.
      {"%q%", {}, "%q%"},
      {"[%d][%s]", {}, "[][]"},
      {"[%d][%s]", {"text", 3}, "[][]"},
      {"insufficient virtual memory", {5, "ignored"}, "insufficient virtual memory"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    MessageBuffer out;
    out.format(c.format, c.args);
    EXPECT_EQ(out.view(), c.expected);
  }
}

TEST(MessageBuffer, KeepsWhatFitsAndCutsTheRest) {
  MessageBuffer out;
  out.append_repeated('a', MessageBuffer::kCapacity - 3);
  out.format("%s|%d", {"bcdef", 12345});
  EXPECT_TRUE(out.full());
  ASSERT_EQ(out.view().size(), MessageBuffer::kCapacity);
  EXPECT_EQ(out.view().substr(MessageBuffer::kCapacity - 4), "abcd");
  out.append("more");
  EXPECT_EQ(out.view().size(), MessageBuffer::kCapacity);
}

}  // namespace
}  // namespace as136::runtime
