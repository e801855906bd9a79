/*
 * Finds the template for a diagnostic's number and expands it into a fixed buffer. The table is
 * constant and the lookup returns a pointer into it, so a row stays valid for the whole run. The
 * text of a row can then go to the formatter, which splits it into plain runs and conversions and
 * passes both to the two append methods. Only those two write bytes here, and they clip to the
 * room left, so the fill count never exceeds the capacity and later text can only be dropped, not
 * overwrite earlier text.
 */
#include "runtime/message_catalog.h"

#include <algorithm>
#include <cstring>

#include "textio/messages.h"

namespace as136::runtime {

using namespace textio;  // the numbers of input and output

namespace {

// Rows may stand in any order, but numbers must be unique, since the first match hides later ones.
// Severity values are offsets from 450: kSevere, 4, selects row 454. Row 455 is already taken, so
// a fifth severity would collide with it.
constexpr CatalogRow kCatalog[] = {
    {kPermissionDenied, Severity::kSevere, "permission to access file denied, unit %d, file %s"},
    {kEndOfFile, Severity::kSevere, "end-of-file during read, unit %d, file %s"},
    {kCloseError, Severity::kSevere, "CLOSE error, unit %d, file %s"},
    {kFileNotFound, Severity::kSevere, "file not found, unit %d, file %s"},
    {kOpenFailure, Severity::kSevere, "open failure, unit %d, file %s"},
    {kWriteError, Severity::kSevere, "error during write, unit %d, file %s"},
    {kReadError, Severity::kSevere, "error during read, unit %d, file %s"},
    {kNoMemory, Severity::kSevere, "insufficient virtual memory"},
    {kNoSuchDevice, Severity::kSevere, "no such device, unit %d, file %s"},
    {kFileNameError, Severity::kSevere, "file name specification error, unit %d, file %s"},
    {kWriteReadOnly, Severity::kSevere, "write to READONLY file, unit %d, file %s"},
    {kSyntaxError, Severity::kSevere, "list-directed I/O syntax error, unit %d, file %s"},
    {kConversionError, Severity::kSevere, "input conversion error, unit %d, file %s"},
    {kNoBufferMemory, Severity::kSevere,
     "cannot allocate memory for the file buffer - out of memory, unit %d, file %s"},
    {kAccessViolation, Severity::kSevere, "Program Exception - access violation"},
    {kIntegerDivideByZero, Severity::kSevere, "Program Exception - integer divide by zero"},
    {kIntegerOverflow, Severity::kSevere, "Program Exception - integer overflow"},
    {kPrivilegedInstruction, Severity::kSevere, "Program Exception - privileged instruction"},
    {kInPageError, Severity::kSevere, "Program Exception - in page error"},
    {kIllegalInstruction, Severity::kSevere, "Program Exception - illegal instruction"},
    {kStackOverflow, Severity::kSevere, "Program Exception - stack overflow"},
    // Both conversions show the low 16 bits of the exception code.
    {kOtherException, Severity::kSevere, "Program Exception - exception code = 0x%lx (%ld)"},
    {kConsoleEvent, Severity::kError, "program aborting due to %s event"},
    // Prefix templates of the severities, row kSeverityPrefixRow + severity.
    {kSeverityPrefixRow + 0, Severity::kNone, "forrtl: "},
    {kSeverityPrefixRow + 1, Severity::kNone, "forrtl: info (%i): "},
    {kSeverityPrefixRow + 2, Severity::kNone, "forrtl: warning (%i): "},
    {kSeverityPrefixRow + 3, Severity::kNone, "forrtl: error (%i): "},
    {kSeverityPrefixRow + 4, Severity::kNone, "forrtl: severe (%i): "},
    {kRuntimeNameRow, Severity::kNone, "forrtl"},
};

// Writes the digits of `value` in `base` backwards from `end`; returns the first digit.
char* digits_backwards(uint64_t value, unsigned base, bool upper, char* end) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  // The test comes last so that zero still gives one digit. For 48879 in base 16 the remainders
  // 15, 14, 14, 11 fill the buffer from the back and read "beef".
  do {
    *--p = digits[value % base];
    value /= base;
  } while (value != 0);
  return p;
}

}  // namespace

const CatalogRow* find_message(int32_t number) {
  for (const CatalogRow& row : kCatalog) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

void MessageBuffer::append(std::string_view text) {
  // The subtraction cannot wrap, because size_ is at most kCapacity. With three bytes left,
  // "bcdef" is stored as "bcd".
  const size_t n = std::min(text.size(), kCapacity - size_);
  if (n == 0) return;  // an empty view may carry a null pointer
  std::memcpy(bytes_ + size_, text.data(), n);
  size_ += n;
}

void MessageBuffer::append_repeated(char c, size_t count) {
  const size_t n = std::min(count, kCapacity - size_);
  std::memset(bytes_ + size_, c, n);
  size_ += n;
}

void MessageBuffer::format(std::string_view format, std::initializer_list<FormatArg> args) {
  const FormatArg* next_arg = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    // When no percent sign is left, the count is huge and substr clips it to the rest of the
    // format.
    append(format.substr(i, percent - i));
    if (percent == std::string_view::npos) return;

    // Parse the conversion; on anything unknown the characters stand for themselves.
    size_t p = percent + 1;
    if (p < format.size() && format[p] == '%') {
      append("%");
      i = p + 1;
      continue;
    }
    bool left = false;
    if (p < format.size() && format[p] == '-') {
      left = true;
      ++p;
    }
    size_t width = 0;
    // There is no zero flag: in "%05d" the 0 is just a digit of the width, and the padding is
    // blanks.
    while (p < format.size() && format[p] >= '0' && format[p] <= '9') {
      width = width * 10 + static_cast<size_t>(format[p++] - '0');
    }
    bool has_precision = false;
    size_t precision = 0;
    if (p < format.size() && format[p] == '.') {
      // A point without digits means precision 0, which leaves a text empty but still prints an
      // integer's digits.
      has_precision = true;
      ++p;
      while (p < format.size() && format[p] >= '0' && format[p] <= '9') {
        precision = precision * 10 + static_cast<size_t>(format[p++] - '0');
      }
    }
    // The length letter changes nothing, since integers are held in 64 bits. Just one is accepted,
    // so "%lld" is an unknown conversion.
    if (p < format.size() && format[p] == 'l') ++p;
    const char conversion = p < format.size() ? format[p] : '\0';
    if (conversion == '\0' ||
        std::string_view("dixXs").find(conversion) == std::string_view::npos) {
      // Only the percent sign is emitted and scanning resumes right after it, so the following
      // characters are read again as ordinary text and no argument is used up.
      append(format.substr(percent, 1));
      i = percent + 1;
      continue;
    }
    i = p + 1;

    // An argument is consumed even when its kind does not fit, which keeps later conversions
    // aligned with theirs. The empty field is still padded to its width.
    const FormatArg* arg = next_arg != args.end() ? next_arg++ : nullptr;
    // Room for 20 decimal digits and a sign, or 16 hexadecimal digits, after any zero padding.
    char scratch[64];
    std::string_view field;
    size_t zeros = 0;
    std::string_view sign;
    if (conversion == 's') {
      if (arg != nullptr && arg->kind == FormatArg::Kind::kText) {
        field = arg->text;
        if (has_precision && field.size() > precision) field = field.substr(0, precision);
      }
    } else if (arg != nullptr && arg->kind == FormatArg::Kind::kInteger) {
      char* end = scratch + sizeof scratch;
      const char* first;
      if (conversion == 'x' || conversion == 'X') {
        // A negative integer shows its sign-extended pattern, so -1 gives sixteen f digits even if
        // passed as 32 bits.
        first = digits_backwards(static_cast<uint64_t>(arg->integer), 16, conversion == 'X', end);
      } else {
        const bool negative = arg->integer < 0;
        // The magnitude in unsigned arithmetic, so the most negative value has one too.
        const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(arg->integer)
                                            : static_cast<uint64_t>(arg->integer);
        first = digits_backwards(magnitude, 10, false, end);
        if (negative) sign = "-";
      }
      field = std::string_view(first, static_cast<size_t>(end - first));
      // Zeros are only counted here, not written to scratch, so a large precision cannot overrun
      // it.
      if (has_precision && precision > field.size()) zeros = precision - field.size();
    }
    // The sign counts towards the width but not the precision: "%.3d" with -7 has two zeros and
    // gives "-007", four characters.
    const size_t length = sign.size() + zeros + field.size();
    const size_t padding = width > length ? width - length : 0;
    if (!left) append_repeated(' ', padding);
    append(sign);
    append_repeated('0', zeros);
    append(field);
    if (left) append_repeated(' ', padding);
  }
}

}  // namespace as136::runtime
