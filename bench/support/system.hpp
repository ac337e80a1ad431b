#pragma once
// What the benchmarks need of the system beyond POSIX, one definition per
// system (system_linux.cpp, system_darwin.cpp).
#include <sys/types.h>

#include <cstdint>

#include "core/sys/unique_fd.hpp"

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

// The memory process `pid` holds now, and the most it has held since it
// started, in KiB; dies when the system does not say. Linux: its resident
// set (VmRSS and VmHWM of /proc/PID/status). macOS keeps no peak of the
// resident set: its physical footprint now and at its highest
// (proc_pid_rusage with RUSAGE_INFO_V4), the figure Activity Monitor shows.
std::uint64_t memoryNowKiB(pid_t pid);
std::uint64_t memoryPeakKiB(pid_t pid);

// OpenSSH's sftp-server where the system keeps it (Debian: the package
// openssh-sftp-server; macOS: part of the system).
extern const char* const kSftpServer;

}  // namespace korvel::bench
