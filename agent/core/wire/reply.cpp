#include "core/wire/reply.hpp"

namespace korvel {

// Out of line: inlined into every handler, it makes g++ 12 warn falsely
// about freeing a string's small-string buffer.
Reply::~Reply() = default;

}  // namespace korvel
