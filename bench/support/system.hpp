#pragma once
// What the benchmarks need of the system beyond POSIX, one definition per
// system (system_linux.cpp, system_darwin.cpp).
#include <sys/types.h>

#include "core/run/unique_fd.hpp"

namespace korvel::bench {

// The CPUs this process may run on (Linux: its affinity mask; macOS, which
// has no such mask: every CPU).
int usableCpuCount();

// Writes bytes [0, size) of the regular file source into the pipe (Linux:
// sendfile, inside the kernel; macOS, whose sendfile serves only sockets:
// through a buffer). Returns false on an error.
bool copyFileToPipe(int pipe, int source, off_t size);

// An empty, close-on-exec, read-write file that lives in memory where the
// system offers one (Linux: memfd_create), else an unlinked temporary file.
// Empty when the system refuses.
UniqueFd anonymousFile();

}  // namespace korvel::bench
