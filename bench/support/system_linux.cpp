// The benchmarks' system calls on Linux.
#include "support/system.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>

#include <thread>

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

}  // namespace korvel::bench
