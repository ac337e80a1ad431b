// The benchmarks' system calls on Linux.
#include "support/system.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/host.hpp"

namespace korvel::bench {

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

bool copyFileToPipe(int pipe, int source, off_t size) {
  off_t offset = 0;
  while (offset < size)
    if (::sendfile(pipe, source, &offset, static_cast<std::size_t>(size - offset)) <= 0) return false;
  return true;
}

UniqueFd anonymousFile() { return UniqueFd(::memfd_create("korvel-bench", MFD_CLOEXEC)); }

namespace {
// A field of /proc/PID/status such as "VmRSS:", in KiB.
std::uint64_t statusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  die(std::string("no ") + key + " in /proc/" + std::to_string(pid) + "/status");
}
}  // namespace

std::uint64_t memoryNowKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
std::uint64_t memoryPeakKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

const char* const kSftpServer = "/usr/lib/openssh/sftp-server";

}  // namespace korvel::bench
