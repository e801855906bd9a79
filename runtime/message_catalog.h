// The message catalogue of the run-time diagnostics, and the buffer a diagnostic is assembled in.
//
// Every failure that ends a run has a fixed number: those of input and output are textio's
// (textio/messages.h), those of the process itself (processor exceptions, console events) are
// below. The end of the run (end_of_run.h) finds the number's row here and formats its template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace as136::runtime {

// The numbers of the failures of the process itself.
enum ProcessMessage : int32_t {
  kAccessViolation = 157,    // processor exceptions ...
  kIntegerDivideByZero = 164,
  kIntegerOverflow = 165,
  kPrivilegedInstruction = 166,
  kInPageError = 167,
  kIllegalInstruction = 168,
  kStackOverflow = 170,
  kOtherException = 172,
  kConsoleEvent = 200,       // interrupt, break or close of the console
};

enum class Severity : uint8_t { kNone = 0, kInfo = 1, kWarning = 2, kError = 3, kSevere = 4 };

struct CatalogRow {
  int32_t number;
  Severity severity;
  std::string_view text;  // template: %d %i %s %lx %ld conversions, other characters as they stand
};

// The catalog row of `number`, or nullptr for a number the catalog does not hold.
const CatalogRow* find_message(int32_t number);

// Catalog rows that are not messages: the prefix templates of the severities (row 450 + severity,
// "%i" standing for the message number) and the word that opens the operating-system line.
inline constexpr int32_t kSeverityPrefixRow = 450;
inline constexpr int32_t kRuntimeNameRow = 455;

// One argument of a template: an integer or a text. A conversion that meets an argument of the
// other kind, or no argument at all, produces nothing.
struct FormatArg {
  enum class Kind : uint8_t { kInteger, kText };
  Kind kind;
  int64_t integer = 0;
  std::string_view text;

  constexpr FormatArg(int32_t value) : kind(Kind::kInteger), integer(value) {}
  constexpr FormatArg(int64_t value) : kind(Kind::kInteger), integer(value) {}
  constexpr FormatArg(uint64_t value)
      : kind(Kind::kInteger), integer(static_cast<int64_t>(value)) {}
  constexpr FormatArg(std::string_view value) : kind(Kind::kText), text(value) {}
  constexpr FormatArg(const char* value) : kind(Kind::kText), text(value) {}
};

// A diagnostic under assembly: a fixed buffer that keeps what fits and silently drops the rest,
// so that a long listing is cut at the end. It never allocates, so it can be filled inside a
// signal handler.
class MessageBuffer {
 public:
  static constexpr size_t kCapacity = 16384;

  void append(std::string_view text);
  void append_repeated(char c, size_t count);

  // Appends `format` with its conversions replaced by `args`, taken in order. A conversion is
  // "%" [ "-" ] [ width ] [ "." precision ] [ "l" ] one of d i s x X, or "%%".
  //   d i    decimal integer; precision is the least number of digits
  //   x X    the integer's 64-bit pattern in lower- / upper-case hexadecimal; precision as for d
  //   s      text; precision is the most characters taken
  // The field is padded with blanks to `width`, on the left, or on the right with "-". Anything
  // else in `format`, an unknown conversion included, stands for itself.
  void format(std::string_view format, std::initializer_list<FormatArg> args);

  std::string_view view() const { return {bytes_, size_}; }
  bool full() const { return size_ == kCapacity; }

 private:
  char bytes_[kCapacity];
  size_t size_ = 0;
};

}  // namespace as136::runtime
