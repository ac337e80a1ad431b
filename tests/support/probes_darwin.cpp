// The probes on macOS 13 and later: libproc for descriptors, threads and
// processes. The system has no subreaper, and mounting wants more than a
// test may do, so those answer that they are not available.
#include "probes.hpp"

#include <fcntl.h>
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace korvel::test {
namespace {

std::vector<proc_fdinfo> descriptorTable(pid_t pid, bool& known) {
  known = false;
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return {};
  // Room for descriptors opened between the two calls.
  std::vector<proc_fdinfo> table(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 32);
  bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, table.data(), static_cast<int>(table.size() * sizeof(proc_fdinfo)));
  if (bytes < 0) return {};
  table.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo));
  known = true;
  return table;
}

std::string describeDescriptor(pid_t pid, const proc_fdinfo& fd) {
  switch (fd.proc_fdtype) {
    case PROX_FDTYPE_VNODE: {
      vnode_fdinfowithpath info{};
      if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDVNODEPATHINFO, &info, sizeof info) == sizeof info)
        return info.pvip.vip_path;
      return "?";
    }
    case PROX_FDTYPE_PIPE: {
      pipe_fdinfo info{};
      if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDPIPEINFO, &info, sizeof info) == sizeof info)
        return "pipe:[" + std::to_string(info.pipeinfo.pipe_handle) + "]";
      return "pipe:[?]";
    }
    case PROX_FDTYPE_SOCKET: {
      socket_fdinfo info{};
      if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) == sizeof info)
        return "socket:[" + std::to_string(info.psi.soi_so) + "]";
      return "socket:[?]";
    }
    case PROX_FDTYPE_KQUEUE:
      return "kqueue";
    default:
      return "?";
  }
}

ProcessInfo fromBsdInfo(const proc_bsdinfo& info) {
  ProcessInfo p;
  p.pid = static_cast<pid_t>(info.pbi_pid);
  p.parent = static_cast<pid_t>(info.pbi_ppid);
  p.group = static_cast<pid_t>(info.pbi_pgid);
  p.zombie = info.pbi_status == SZOMB;
  // Neither name array need end in a NUL.
  p.name = info.pbi_name[0] != '\0' ? std::string(info.pbi_name, ::strnlen(info.pbi_name, sizeof info.pbi_name))
                                     : std::string(info.pbi_comm, ::strnlen(info.pbi_comm, sizeof info.pbi_comm));
  return p;
}

}  // namespace

std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  bool known = false;
  for (const auto& fd : descriptorTable(pid, known)) fds[fd.proc_fd] = describeDescriptor(pid, fd);
  return fds;
}

int descriptorCount(pid_t pid) {
  bool known = false;
  auto table = descriptorTable(pid, known);
  return known ? static_cast<int>(table.size()) : -1;
}

std::size_t threadCount(pid_t pid) {
  proc_taskinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info) return 0;
  return static_cast<std::size_t>(info.pti_threadnum);
}

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> out;
  int count = ::proc_listallpids(nullptr, 0);
  if (count <= 0) return out;
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  count = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return out;
  pids.resize(static_cast<std::size_t>(count));
  for (pid_t pid : pids)
    if (auto p = processInfo(pid)) out.push_back(std::move(*p));
  return out;
}

std::optional<ProcessInfo> processInfo(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  proc_bsdinfo info{};
  // A zombie still answers this flavour; a process that is gone does not.
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return std::nullopt;
  return fromBsdInfo(info);
}

// The kernel drops a thread from the task's count when it reaps it, which
// may come after pthread_join has returned.
bool threadsLeaveTheCountByJoin() { return false; }

rlim_t raisedOpenFileLimit(rlim_t hard) { return hard < OPEN_MAX ? hard : static_cast<rlim_t>(OPEN_MAX); }

std::size_t residentPages(void* start, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> pages((bytes + page - 1) / page);
  if (::mincore(start, bytes, pages.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (char b : pages) n += (b & MINCORE_INCORE) != 0;
  return n;
}

std::string newSessionCommand() { return "perl -MPOSIX -e 'POSIX::setsid(); exec @ARGV or die' --"; }

bool adoptOrphans() { return false; }

// The tests start their processes from one thread at a time, so the moment
// between pipe and fcntl opens no window for another spawn.
bool openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
  }
  return true;
}

long teePipe(int, int, std::size_t) {
  errno = ENOSYS;
  return -1;
}

// No file system shows the shell's own table to a command it starts; the
// command lists its own instead, which holds what the shell passed on, the
// "." that fts opens first to come back to (3), and the directory it is
// reading (4).
DescriptorListing shellDescriptorListing() { return {"ls /dev/fd", "0\n1\n2\n3\n4\n", "0\n1\n2\n3\n4\n"}; }

SmallFileSystem::SmallFileSystem(const std::string& path) : path_(path) {
  why_ = "mounting a small file system needs a disk image here";
}

SmallFileSystem::~SmallFileSystem() = default;

}  // namespace korvel::test
