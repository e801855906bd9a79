// The streams a unit can be connected to: a file it opened itself, or one of the process's
// standard streams, which it finds open and leaves open.
#pragma once

#include <cstdint>

namespace as136::textio {

enum class StreamKind : uint8_t { kFile, kStandardInput, kStandardOutput, kStandardError };

}  // namespace as136::textio
