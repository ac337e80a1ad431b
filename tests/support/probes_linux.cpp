// The probes on Linux: /proc for descriptors, threads and processes, prctl
// for adopting orphans, a tmpfs for a small file system.
#include "probes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace korvel::test {
namespace {

std::string procPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The whole of a /proc file, or "" once the process is gone. Read with
// read(2): a process that ends between open and read makes the read fail
// with ESRCH, which a std::ifstream turns into an exception.
std::string readProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// "pid (name) state ppid pgrp ..."; the name may hold spaces and ")".
std::optional<ProcessInfo> readStat(const std::string& pidText) {
  std::string text = readProcFile("/proc/" + pidText + "/stat");
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo p;
  p.pid = std::atoi(pidText.c_str());
  p.name = text.substr(open + 1, close - open - 1);
  char state = '?';
  std::istringstream rest(text.substr(close + 1));
  rest >> state >> p.parent >> p.group;
  p.zombie = state == 'Z' || state == 'X';
  return p;
}

}  // namespace

std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = procPath(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds[std::atoi(e->d_name)] = n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);
  return fds;
}

int descriptorCount(pid_t pid) {
  const std::string dir = procPath(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}

std::size_t threadCount(pid_t pid) {
  std::istringstream in(readProcFile(procPath(pid, "status")));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return static_cast<std::size_t>(std::atol(line.c_str() + 8));
  return 0;
}

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (auto p = readStat(e->d_name)) out.push_back(std::move(*p));
  }
  ::closedir(d);
  return out;
}

std::optional<ProcessInfo> processInfo(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readStat(std::to_string(pid));
}

bool threadsLeaveTheCountByJoin() { return true; }

rlim_t raisedOpenFileLimit(rlim_t hard) { return hard; }

std::size_t residentPages(void* start, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (::mincore(start, bytes, pages.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char b : pages) n += (b & 1) != 0;
  return n;
}

std::string newSessionCommand() { return "setsid"; }

bool adoptOrphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

long teePipe(int from, int to, std::size_t bytes) { return ::tee(from, to, bytes, SPLICE_F_NONBLOCK); }

// ls's own listing holds the directory it reads as descriptor 3.
DescriptorListing shellDescriptorListing() { return {"ls /proc/$$/fd", "0\n1\n2\n", "0\n1\n2\n3\n"}; }

SmallFileSystem::SmallFileSystem(const std::string& path) : path_(path) {
  ::mkdir(path.c_str(), 0755);
  mounted_ = ::mount("korvel-full", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
  if (!mounted_) why_ = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace korvel::test
