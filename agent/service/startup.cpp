#include "service/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/memory/large_memory.hpp"
#include "core/sys/blocking_call.hpp"
#include "core/sys/fatal.hpp"
#include "core/wire/utf8.hpp"
#include "platform/platform.hpp"
#include "service/stop_signals.hpp"

namespace korvel {

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    // The lowest free number is fd itself.
    if (opened != fd) fatal("cannot open /dev/null for a closed standard descriptor");
  }
  // Whatever ends the agent abnormally from here on says so on standard
  // error.
  reportTermination();
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec, and with it the kernel reaps every
  // child itself: each wait for git would then fail with ECHILD.
  ::signal(SIGCHLD, SIG_DFL);
  // Before any other thread, which must all inherit the block.
  stopSignals::prepareProcess();
  // Every git run holds about eight descriptors. git inherits the raised
  // limit, and so does everything git starts.
  platform::raiseOpenFileLimit();
  blocking::prepareProcess();
  // The host's pipes carry lines of up to 96 MiB each way; a host that did
  // not size them still gets large buffers on systems that allow it.
  platform::enlargePipeBuffer(STDIN_FILENO, platform::kLinePipeBytes);
  platform::enlargePipeBuffer(STDOUT_FILENO, platform::kLinePipeBytes);
  // Before any thread, so no thread has an arena of its own yet.
  platform::limitAllocatorArenas();
  // Before the first large block: each is then mapped the platform's way.
  useLargeMemory({platform::mapLargeBlock, platform::unmapLargeBlock, platform::resizeLargeBlock,
                  platform::largeBlockPageDrop()});
}

std::optional<std::string> absoluteHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/' || !isValidUtf8(home)) return std::nullopt;
  return std::string(home);
}

std::string temporaryDirectory() {
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  return platform::perUserTemporaryDirectory().value_or("/tmp");
}

void writeHello(OutputWriter& output, const std::string& home, const std::string& temporary) {
  Reply hello = Reply::object();
  hello.set("home", home)
      .set("kind", "hello")
      .set("protocol", Reply::unsignedInteger(kProtocolVersion))
      .set("temporary", temporary);
  output.writeLine(std::move(hello));
}

}  // namespace korvel
