#include "core/sys/agent_error.hpp"

#include <cerrno>
#include <cstring>

namespace korvel {
namespace {

const char* codeForErrno(int errnum) {
  switch (errnum) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case EEXIST: return "EEXIST";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case ELOOP: return "ELOOP";
    case ENOTEMPTY: return "ENOTEMPTY";
    default: return "EIO";
  }
}

// glibc offers the GNU strerror_r (returns char*) under _GNU_SOURCE and the
// XSI one (returns int) otherwise; these overloads take whichever we got.
// For a number it does not know, the XSI one fails with EINVAL but still
// writes its text ("Unknown error: N" on macOS), which is the description.
[[maybe_unused]] const char* describe(int result, const char* buffer) {
  return result == 0 || (result == EINVAL && buffer[0] != '\0') ? buffer : nullptr;
}
[[maybe_unused]] const char* describe(const char* result, const char*) { return result; }

}  // namespace

AgentError invalidArgument(std::string_view message) { return AgentError{std::string(message), "EINVAL"}; }

AgentError ioError(std::string_view message) { return AgentError{std::string(message), "EIO"}; }

AgentError internalError(std::string_view message) { return AgentError{std::string(message), "EINVAL"}; }

AgentError fromSystemError(int errnum) {
  char buffer[256] = {};
  const char* text = describe(strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string message = text != nullptr ? text : "Unknown error";
  message += " (os error ";
  message += std::to_string(errnum);
  message += ')';
  return AgentError{std::move(message), codeForErrno(errnum)};
}

}  // namespace korvel
