// The benchmarks' system calls on macOS.
#include "support/system.hpp"

#include <fcntl.h>
#include <libproc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"

namespace korvel::bench {

int usableCpuCount() { return static_cast<int>(std::thread::hardware_concurrency()); }

bool copyFileToPipe(int pipe, int source, off_t size) {
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  while (offset < size) {
    ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t put = 0; put < got;) {
      ssize_t n = ::write(pipe, buffer.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += n;
    }
    offset += got;
  }
  return true;
}

UniqueFd anonymousFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/korvel-bench-XXXXXX";
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd) return fd;
  ::unlink(name.c_str());
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  return fd;
}

namespace {
rusage_info_v4 usage(pid_t pid) {
  rusage_info_v4 info{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&info)) != 0)
    die("proc_pid_rusage of " + std::to_string(pid));
  return info;
}
}  // namespace

std::uint64_t memoryNowKiB(pid_t pid) { return usage(pid).ri_phys_footprint / 1024; }
std::uint64_t memoryPeakKiB(pid_t pid) { return usage(pid).ri_lifetime_max_phys_footprint / 1024; }

// Apple's OpenSSH (_PATH_SFTP_SERVER).
const char* const kSftpServer = "/usr/libexec/sftp-server";

}  // namespace korvel::bench
