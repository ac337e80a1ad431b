#include "command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "service/startup.hpp"
#include "version.hpp"

namespace korvel {
namespace {

constexpr std::string_view kHelp =
    "Usage: korvel-remote-helper\n"
    "       korvel-remote-helper --version | --help\n"
    "\n"
    "The agent of a Git desktop application: a host starts it with no arguments and drives it\n"
    "with JSON lines on standard input and output. It writes a hello line first, then answers\n"
    "each request line with one reply line; the end of input, or a line that breaks the\n"
    "protocol, ends it. It needs an absolute HOME and reads TMPDIR when set.\n"
    "\n"
    "By hand, after the hello line, type one request a line, for example\n"
    "  {\"kind\":\"request\",\"id\":1,\"operation\":\"fs\",\"method\":\"stat\",\"path\":\"/tmp\"}\n"
    "or use the korvel client of the source tree (tools/korvel shell). Every request is in\n"
    "docs/protocol.md there.\n";

// Standard output may be a pipe with O_NONBLOCK set by whoever shares it.
bool writeToStandardOutput(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (platform::waitUntilReady(STDOUT_FILENO, true) != 0) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view first = argv[1];
  std::string text;
  if (first == "--version")
    text = "korvel-remote-helper " + std::string(kAgentVersion) + " (protocol " +
           std::to_string(kProtocolVersion) + ")\n";
  else if (first == "--help")
    text = kHelp;
  else
    return std::nullopt;
  return writeToStandardOutput(text) ? 0 : 1;
}

}  // namespace korvel
