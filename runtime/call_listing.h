// The listing of the active calls that follows a diagnostic of severity error or severe.
//
// A header line, then one line per active call, innermost first: the base name of the module
// holding the code, the code address (at least eight upper-case hexadecimal digits of the full
// address), the routine's name, and "Unknown" for the line number and the source file, which the
// program does not carry; whatever cannot be found out reads "Unknown" as well. The calls are
// found with glibc's backtrace() and named with dladdr(). A walk that finds no call at all ends
// the listing with "\nStack trace terminated abnormally.\n". Lines end with a bare line feed.
#pragma once

#include <string_view>

#include "runtime/message_catalog.h"

namespace as136::runtime {

inline constexpr std::string_view kListingHeaderFormat =
    "%-19.19s%-10.10s%-19.19s%-12.12s%-19.19s\n";
inline constexpr std::string_view kListingLineFormat = "%-17.17s  %8.8X  %-17.17s  %10.10s  %s\n";
inline constexpr std::string_view kListingAbnormalEnd = "\nStack trace terminated abnormally.\n";

// Loads what the walk needs (glibc loads libgcc's unwinder on the first backtrace()), so that a
// later walk inside a signal handler does not have to. Call once at start-up.
void prepare_call_listing();

// Appends the listing to `out`, cut where `out` is full.
// With `start`, the listing begins at the call whose code address is `start` (the faulting
// instruction, or the return address into the statement that failed), leaving out the frames of
// the diagnostics themselves; a `start` that the walk does not meet is listed on its own line
// first, followed by every call the walk finds. Without `start`, the listing begins at the caller
// of append_call_listing.
void append_call_listing(MessageBuffer& out, const void* start);

// The routine name shown for `symbol`: the innermost identifier of a C++ mangled name (enclosing
// namespaces and classes, template arguments and the parameter types dropped), or `symbol` as it
// stands when it is not such a name. Points into `symbol`.
std::string_view routine_name(std::string_view symbol);

}  // namespace as136::runtime
