// The second thread's half of a data file on its own: where it begins, what it reads, and the
// files it leaves alone. Files are small here, read ahead from any size.
#include "driver/split_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textio/unit.h"
#include "tests/support/support.h"

namespace as136 {
namespace {

using testing::TempDir;

// A data unit connected to the regular file `path`, as a connection by name leaves it; not read
// yet.
textio::Unit data_unit(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  textio::Unit unit(testing::kDataUnit, path, fd, textio::StreamKind::kFile);
  struct stat status;
  if (::fstat(fd, &status) == 0) unit.regular_size = status.st_size;
  return unit;
}

struct Half {
  const char* name;
  std::string text;
  uint64_t join;              // by hand: the first line that begins at or after the middle
  bool clean;                 // its statements reach the end-of-file branch
  std::vector<float> values;  // the points from the join on, n = 2
};

TEST(SecondHalfRead, BeginsAtTheFirstLineAfterTheMiddle) {
  if (testing::processors_at_hand() < 2) GTEST_SKIP() << "one processor: nothing is read ahead";
  const Half halves[] = {
      // 16 bytes, middle 8: the line "3 4" begins at 8.
      {"line at the middle", "1 2\n5 6\n3 4\n7 8\n", 8, true, {3, 4, 7, 8}},
      // 13 bytes, middle 6: inside "5 6", the next line begins at 8; its last line is short.
      {"middle inside a line", "1 2\n5 6\n3 4\n9", 8, true, {3, 4}},
      // 19 bytes, middle 9: a point over two lines from the join on; a last line with no line end.
      {"point over lines", "1 2 1 2\n1 2\n3\n4\n5 6", 12, true, {3, 4, 5, 6}},
      // 19 bytes, middle 9: the line feed at 9 ends the first line.
      {"slash and null value", "1 2 1 2 1\n2 1\n/\n,7\n", 10, true, {2, 1, 0, 0, 0, 7}},
      {"failure in the half", "1 2 1 2 1\n2\n3 4\n5 x\n", 10, false, {}},
      {"end of file inside a point", "1 2 1 2 1\n2\n3 4\n5\n", 10, true, {2, 3}},
  };
  for (const Half& h : halves) {
    SCOPED_TRACE(h.name);
    TempDir dir;
    testing::write_file(dir.file("in.dat"), h.text);
    textio::Unit unit = data_unit(dir.file("in.dat"));
    SecondHalfRead ahead;
    ASSERT_TRUE(ahead.start(unit, 2, /*split_from=*/0));
    EXPECT_EQ(ahead.join_offset(), h.join);
    ASSERT_EQ(ahead.finish(), h.clean);
    if (h.clean) {
      ASSERT_EQ(ahead.point_count() * 2, h.values.size());
      EXPECT_EQ(std::vector<float>(ahead.values(), ahead.values() + h.values.size()), h.values);
    }
    ::close(unit.fd);
  }
}

TEST(SecondHalfRead, LeavesAloneWhatItCannotSplit) {
  TempDir dir;
  testing::write_file(dir.file("in.dat"), "1 2\n3 4\n5 6\n");
  testing::write_file(dir.file("one_line.dat"), "1 2 3 4 5 6 7 8 9\n");
  {
    SCOPED_TRACE("no coordinates");
    textio::Unit unit = data_unit(dir.file("in.dat"));
    EXPECT_FALSE(SecondHalfRead().start(unit, 0, 0));
    ::close(unit.fd);
  }
  {
    SCOPED_TRACE("a file below the size");
    textio::Unit unit = data_unit(dir.file("in.dat"));
    EXPECT_FALSE(SecondHalfRead().start(unit, 2, 13));
    ::close(unit.fd);
  }
  {
    SCOPED_TRACE("no line begins after the middle");
    textio::Unit unit = data_unit(dir.file("one_line.dat"));
    EXPECT_FALSE(SecondHalfRead().start(unit, 2, 0));
    ::close(unit.fd);
  }
  {
    SCOPED_TRACE("a pipe: no regular file");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    textio::Unit unit(testing::kDataUnit, "pipe", ends[0], textio::StreamKind::kFile);
    EXPECT_FALSE(SecondHalfRead().start(unit, 2, 0));
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace as136
