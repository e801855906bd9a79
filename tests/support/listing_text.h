// Text helpers for the tests that read diagnostics and their call listings.
#pragma once

#include <string>
#include <vector>

namespace as136::testing {

// The header line of the call listing, column by column: 19, 10, 19, 12 and 19 characters.
inline const std::string kListingHeaderLine =
    "Image" + std::string(14, ' ') + "PC" + std::string(8, ' ') + "Routine" +
    std::string(12, ' ') + "Line" + std::string(8, ' ') + "Source" + std::string(13, ' ') + "\n";

// The lines of `text`, each with its line feed (a last line without one as it stands).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(begin, end + 1 - begin));
    begin = end + 1;
  }
  return lines;
}

}  // namespace as136::testing
