#include "textio/file_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace as136::textio {
namespace {

using namespace std::string_literals;

TEST(FileNameTest, TrimmingKeepsTheFileNameTheItemHolds) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string long_name(kMaxUnitNameLength, 'x');
  const Case cases[] = {
      {"data.txt", "data.txt"},
      {"   data.txt", "data.txt"},
      {"data.txt" + std::string(247, ' '), "data.txt"},  // a 255-character name item
      {"data.txt  \0\0  \0"s, "data.txt"},
      {"  my data.txt  ", "my data.txt"},  // inner blanks belong to the name
      {"\0data"s, "\0data"s},              // only trailing NULs are padding
      {"\tdata", "\tdata"},                // only blanks are skipped in front
      {"", ""},
      {"      ", ""},
      {"\0\0\0"s, ""},
      {" \0 \0"s, ""},
      // At most 256 characters are taken: what lies beyond never reaches the name.
      {long_name + "tail", long_name},
      {"data.txt" + std::string(248, ' ') + "tail", "data.txt"},
      {std::string(256, ' ') + "data.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    EXPECT_EQ(trim_unit_name(c.name), c.expected);
  }
}

TEST(FileNameTest, StandardStreamNamesInAnyCase) {
  struct Case {
    std::string_view name;
    StreamKind expected;
  };
  const Case cases[] = {
      {"CON", StreamKind::kStandardOutput},
      {"con", StreamKind::kStandardOutput},
      {"cOn", StreamKind::kStandardOutput},
      {"CONOUT$", StreamKind::kStandardOutput},
      {"conout$", StreamKind::kStandardOutput},
      {"USER", StreamKind::kStandardOutput},
      {"User", StreamKind::kStandardOutput},
      {"CONIN$", StreamKind::kStandardInput},
      {"Conin$", StreamKind::kStandardInput},
      {"ERR", StreamKind::kStandardError},
      {"err", StreamKind::kStandardError},
      // Anything else is a file, however close it comes.
      {"CON.txt", StreamKind::kFile},
      {"./CON", StreamKind::kFile},
      {"/CON", StreamKind::kFile},
      {"CONIN", StreamKind::kFile},
      {"CONOUT", StreamKind::kFile},
      {"CONERR$", StreamKind::kFile},
      {"ERR$", StreamKind::kFile},
      {"USERS", StreamKind::kFile},
      {"NUL", StreamKind::kFile},
      {"PRN", StreamKind::kFile},
      {"", StreamKind::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(standard_stream_named(c.name), c.expected);
  }
}

TEST(FileNameTest, AbsoluteNamesAreResolvedLexically) {
  struct Case {
    std::string_view name;
    std::string_view current_directory;
    std::string_view expected;
  };
  const Case cases[] = {
      {"data.txt", "/home/u/run", "/home/u/run/data.txt"},
      {"./data.txt", "/home/u/run", "/home/u/run/data.txt"},
      {"../data.txt", "/home/u/run", "/home/u/data.txt"},
      {"../../../../data.txt", "/home/u/run", "/data.txt"},  // ".." stops at the root
      {"a/./b/../c", "/home/u/run", "/home/u/run/a/c"},
      {"a//b///c", "/home/u/run", "/home/u/run/a/b/c"},
      {".", "/home/u/run", "/home/u/run"},
      {"..", "/home/u/run", "/home/u"},
      {"a/..", "/home/u/run", "/home/u/run"},
      {"...", "/home/u/run", "/home/u/run/..."},  // three dots are an ordinary name
      {".hidden", "/home/u/run", "/home/u/run/.hidden"},
      {"my data.txt", "/home/u/run", "/home/u/run/my data.txt"},
      {"data.txt", "/", "/data.txt"},
      {"..", "/", "/"},
      // A trailing slash stays: the name still means a directory.
      {"out/", "/home/u/run", "/home/u/run/out/"},
      {"a/../", "/home/u/run", "/home/u/run/"},
      {"./", "/home/u/run", "/home/u/run/"},
      // Absolute names ignore the current directory.
      {"/x/y/../z", "/home/u/run", "/x/z"},
      {"//x", "/home/u/run", "/x"},
      {"/x//y///z", "/home/u/run", "/x/y/z"},
      {"/../../x", "/home/u/run", "/x"},
      {"/", "/home/u/run", "/"},
      {"//", "/home/u/run", "/"},
      {"/x/.", "/home/u/run", "/x"},
      {"/x/./", "/home/u/run", "/x/"},
      {"/x", "", "/x"},
      // The empty name must not become the current directory.
      {"", "/home/u/run", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + std::string(c.name) + "\" in " + std::string(c.current_directory));
    EXPECT_EQ(make_absolute(c.name, c.current_directory), c.expected);
  }
}

TEST(FileNameTest, ConnectionNameFallsBackToTheFileNameWhenTooLong) {
  // A directory whose name with "/f.txt" after it makes exactly `length` characters.
  const auto directory_for = [](size_t length) {
    std::string directory(length - std::string_view("/f.txt").size(), 'd');
    directory.front() = '/';
    return directory;
  };
  // "/eee...e" with `length` letters.
  const auto under_root = [](size_t length) { return std::string(1, '/').append(length, 'e'); };
  struct Case {
    std::string name;
    std::string current_directory;
    std::string expected;
  };
  const Case cases[] = {
      {"f.txt", directory_for(256), directory_for(256) + "/f.txt"},
      {"f.txt", directory_for(257), "f.txt"},
      {"./f.txt", directory_for(257), "./f.txt"},  // the name as it was given, unresolved
      {"../x/f.txt", directory_for(257), "/x/f.txt"},  // the resolved name is what counts
      {under_root(255) + "/.", "/", under_root(255)},
      {under_root(256) + "/.", "/", under_root(256) + "/."},
      // Current directory unknown: relative names stay as they are, absolute ones resolve.
      {"sub/../f.txt", "", "sub/../f.txt"},
      {"/x/../f.txt", "", "/f.txt"},
      {"", "/home/u/run", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\" in " + c.current_directory);
    EXPECT_EQ(connection_name(c.name, c.current_directory), c.expected);
  }
}

}  // namespace
}  // namespace as136::textio
