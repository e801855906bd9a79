// Message numbers of the run-time diagnostics.
//
// Every failure that ends a run has a fixed number: the reader, the writer and the file
// connection hand the number back to their caller, and the diagnostics (diagnostics.h) turn it
// into the message text and the process exit status. The catalog of texts lives in messages.cc.
#pragma once

#include <cstdint>
#include <string_view>

namespace as136 {

enum Message : int32_t {
  kPermissionDenied = 9,     // connecting: access refused and no read-only fallback left
  kEndOfFile = 24,           // reading: end of file while a value is still needed
  kCloseError = 28,          // closing a unit failed
  kFileNotFound = 29,        // connecting: the file or a directory of its path is missing
  kOpenFailure = 30,         // connecting: any other reason
  kWriteError = 38,          // writing a record, or cutting the report file after it, failed
  kReadError = 39,           // the system reported a read failure
  kNoMemory = 41,            // working storage could not be had
  kNoSuchDevice = 42,        // connecting: no such device
  kFileNameError = 43,       // connecting: invalid or too long name
  kWriteReadOnly = 47,       // a write statement on a unit connected for reading only
  kSyntaxError = 59,         // reading: a value that breaks the free-form syntax
  kConversionError = 64,     // reading: a value that cannot be stored into its item
  kNoBufferMemory = 98,      // reading: the record buffer could not be enlarged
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

}  // namespace as136
