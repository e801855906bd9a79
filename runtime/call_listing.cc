#include "runtime/call_listing.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>

#include "textio/characters.h"

namespace as136::runtime {

namespace {


// More calls than a 16384-byte listing can show (about 80 bytes a line).
constexpr int kMaxCalls = 256;

constexpr std::string_view kUnknown = "Unknown";

std::string_view base_name(const char* path) {
  std::string_view name(path);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void append_call(MessageBuffer& out, const void* address) {
  std::string_view module = kUnknown;
  std::string_view routine = kUnknown;
  Dl_info info;
  if (dladdr(address, &info) != 0) {
    if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') module = base_name(info.dli_fname);
    if (info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
      routine = routine_name(info.dli_sname);
    }
  }
  out.format(kListingLineFormat,
             {module, reinterpret_cast<uintptr_t>(address), routine, kUnknown, kUnknown});
}



// Reads a <length><identifier> at `p`; returns it and moves `p` past it, or returns an empty
// view and leaves `p` where it was.
std::string_view take_identifier(std::string_view symbol, size_t& p) {
  size_t q = p;
  size_t length = 0;
  while (q < symbol.size() && textio::is_digit(symbol[q])) {
    length = length * 10 + static_cast<size_t>(symbol[q++] - '0');
  }
  if (q == p || length == 0 || length > symbol.size() - q) return {};
  p = q + length;
  return symbol.substr(q, length);
}

// Moves `p` past the template arguments "I ... E" that start there. Arguments nest, and nested
// names (N), literals (L) and expressions (X) inside them close with E as well; identifiers are
// skipped whole, since they may hold any of these letters. Returns false on what it cannot read.
bool skip_template_arguments(std::string_view symbol, size_t& p) {
  int depth = 0;
  do {
    if (p >= symbol.size()) return false;
    const char c = symbol[p];
    if (textio::is_digit(c)) {
      if (take_identifier(symbol, p).empty()) return false;
      continue;
    }
    if (c == 'I' || c == 'N' || c == 'L' || c == 'X') ++depth;
    if (c == 'E') --depth;
    ++p;
  } while (depth > 0);
  return true;
}

}  // namespace

void prepare_call_listing() {
  void* calls[1];
  backtrace(calls, 1);
}

// Kept out of line so that the frame right after its own is always its caller's.
__attribute__((noinline)) void append_call_listing(MessageBuffer& out, const void* start) {
  out.format(kListingHeaderFormat, {"Image", "PC", "Routine", "Line", "Source"});

  void* calls[kMaxCalls];
  const int count = backtrace(calls, kMaxCalls);
  if (count <= 0) {
    if (start != nullptr) append_call(out, start);
    out.append(kListingAbnormalEnd);
    return;
  }
  // calls[0] lies in this routine.
  int first = 1;
  if (start != nullptr) {
    int found = -1;
    for (int i = 1; i < count && found < 0; ++i) {
      if (calls[i] == start) found = i;
    }
    if (found >= 0) {
      first = found;
    } else {
      append_call(out, start);
    }
  }
  for (int i = first; i < count && !out.full(); ++i) append_call(out, calls[i]);
}

std::string_view routine_name(std::string_view symbol) {
  if (!symbol.starts_with("_Z")) return symbol;
  size_t p = 2;
  bool nested = false;
  if (p < symbol.size() && symbol[p] == 'N') {
    nested = true;
    ++p;
    // Qualifiers of a member function: const, volatile, restrict, & and &&.
    while (p < symbol.size() &&
           std::string_view("KVrRO").find(symbol[p]) != std::string_view::npos) {
      ++p;
    }
  }
  std::string_view last;
  while (p < symbol.size()) {
    if (symbol[p] == 'L') {  // internal linkage
      ++p;
    } else if (symbol.substr(p).starts_with("St")) {  // std::
      p += 2;
    } else if (symbol[p] == 'I' && nested) {  // template arguments of the class before
      if (!skip_template_arguments(symbol, p)) break;
    } else {
      const std::string_view identifier = take_identifier(symbol, p);
      if (identifier.empty()) break;
      last = identifier;
      if (!nested) break;
    }
  }
  return last.empty() ? symbol : last;
}

}  // namespace as136::runtime
