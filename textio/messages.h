// Message numbers of the run-time diagnostics of input and output.
//
// Every failure of a statement or a connection has a fixed number: the reader, the writer and the
// file connection hand the number back to their caller, and the end of the run
// (runtime/end_of_run.h) turns it into the message text (runtime/message_catalog.h) and the
// process exit status.
#pragma once

#include <cstdint>

namespace as136::textio {

// The outcome of a statement or of one of its steps: kNoFailure, a failure's number, or for an
// input statement with an end-of-file branch, kEndOfFileBranch.
enum Message : int32_t {
  kEndOfFileBranch = -1,     // an input statement took its end-of-file branch
  kNoFailure = 0,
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
};

}  // namespace as136::textio
