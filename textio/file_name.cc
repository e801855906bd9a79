/*
 * Works out the name a unit is connected under, purely as text. Trimming strips the padding, a
 * table lookup tells standard streams from files, and a component list builds the absolute path.
 * connection_name relies on make_absolute and returns the given name when the result is too long
 * or the directory is unknown.
 */
#include "textio/file_name.h"

#include <array>
#include <vector>

#include "textio/characters.h"

namespace as136::textio {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_upper(a[i]) != to_upper(b[i])) return false;
  }
  return true;
}

struct StandardStreamName {
  std::string_view name;  // upper case
  StreamKind stream;
};

constexpr std::array<StandardStreamName, 5> kStandardStreamNames = {{
    {"CON", StreamKind::kStandardOutput},
    {"CONOUT$", StreamKind::kStandardOutput},
    {"USER", StreamKind::kStandardOutput},
    {"CONIN$", StreamKind::kStandardInput},
    {"ERR", StreamKind::kStandardError},
}};

}  // namespace

std::string trim_unit_name(std::string_view name) {
  // The cut comes before blanks are skipped, so leading blanks use up the limit too.
  name = name.substr(0, kMaxUnitNameLength);
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  name.remove_prefix(first);
  // The explicit length 2 keeps the NUL in the set; a view made from the bare literal would end
  // before it.
  const size_t last = name.find_last_not_of(std::string_view(" \0", 2));
  if (last == std::string_view::npos) return std::string();  // NULs and blanks only
  return std::string(name.substr(0, last + 1));
}

StreamKind standard_stream_named(std::string_view file_name) {
  for (const StandardStreamName& entry : kStandardStreamNames) {
    if (equal_ignoring_case(file_name, entry.name)) return entry.stream;
  }
  return StreamKind::kFile;
}

std::string make_absolute(std::string_view file_name, std::string_view current_directory) {
  if (file_name.empty()) return std::string();
  // Components of the result, each a view into file_name or current_directory.
  std::vector<std::string_view> components;
  const auto add_components = [&components](std::string_view path) {
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view component = path.substr(0, slash);
      path = (slash == std::string_view::npos) ? std::string_view() : path.substr(slash + 1);
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        // An empty list stands for the root, so a further ".." is dropped.
        if (!components.empty()) components.pop_back();
        continue;
      }
      components.push_back(component);
    }
  };
  // The directory goes in first so that ".." in the name can remove its components.
  if (file_name.front() != '/') add_components(current_directory);
  add_components(file_name);

  std::string absolute;
  for (const std::string_view component : components) {
    absolute += '/';
    absolute += component;
  }
  // With no components left this gives "/", and a single slash even for "//".
  if (absolute.empty() || file_name.back() == '/') absolute += '/';
  return absolute;
}

std::string connection_name(std::string_view file_name, std::string_view current_directory) {
  if (file_name.empty()) return std::string();
  // Resolving here would wrongly place "f.txt" at the root, as "/f.txt".
  if (file_name.front() != '/' && current_directory.empty()) return std::string(file_name);
  std::string absolute = make_absolute(file_name, current_directory);
  if (absolute.size() > kMaxUnitNameLength) return std::string(file_name);
  return absolute;
}

}  // namespace as136::textio
