// File names of unit connections.
//
// A name reaches open_unit as a text item: padded with blanks or NULs, perhaps with leading
// blanks. These functions turn it into the name that is opened and that messages show. They are
// pure text operations: none of them looks at the file system.
//   - trim_unit_name: at most kMaxUnitNameLength characters, leading blanks skipped, trailing
//     blanks and NULs dropped. An all-blank name gives the empty name, which stays empty.
//   - standard_stream_named: "CON", "CONOUT$", "USER" (standard output), "CONIN$" (standard
//     input) and "ERR" (standard error), letters in any case, name a standard stream.
//   - make_absolute: the name made absolute against a directory, with ".", ".." and repeated
//     slashes resolved lexically.
//   - connection_name: the absolute name if it fits in kMaxUnitNameLength characters, else the
//     trimmed name as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "textio/stream_kind.h"

namespace as136::textio {

// Longest unit name that messages carry; longer absolute names fall back to the name as given.
inline constexpr size_t kMaxUnitNameLength = 256;

// The file name that the name item `name` holds.
std::string trim_unit_name(std::string_view name);

// The standard stream that `file_name` (already trimmed) names, or StreamKind::kFile.
StreamKind standard_stream_named(std::string_view file_name);

// `file_name` made absolute against `current_directory` (an absolute path), components "." and
// ".." resolved without following links ("/.." stays "/"), repeated slashes collapsed. A slash
// that ends the name is kept, so that a name meant as a directory still opens as one. The empty
// name stays empty. REQUIRES: current_directory starts with '/' unless file_name does.
std::string make_absolute(std::string_view file_name, std::string_view current_directory);

// The name under which a unit is connected to `file_name` (already trimmed): its absolute form
// when that has at most kMaxUnitNameLength characters, otherwise `file_name` itself. An empty
// `current_directory` means the current directory is unknown: relative names then stay as they
// are.
std::string connection_name(std::string_view file_name, std::string_view current_directory);

}  // namespace as136::textio
