#pragma once
// What the tests ask the operating system about the agent and the processes
// around it, and the few facilities they need that differ between systems.
// Each system answers in a file of its own (probes_linux.cpp from /proc and
// prctl, probes_darwin.cpp from libproc); nothing else in the tests asks
// which system it runs on.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// Descriptor number to what it refers to: a path, or a kind with the
// system's identity of the object ("pipe:[..]", "socket:[..]"), or "?".
std::map<int, std::string> openDescriptors(pid_t pid);

// The number of descriptors open in pid, or -1 when the system will not say.
int descriptorCount(pid_t pid);

// The threads the process runs now. A thread whose body has returned may
// still count for a moment, joined or not (see threadsLeaveTheCountByJoin).
std::size_t threadCount(pid_t pid);

// Whether a thread no longer counts in threadCount once pthread_join has
// returned for it (Linux); XNU counts it until the kernel has reaped it,
// moments after the join.
bool threadsLeaveTheCountByJoin();

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  bool zombie = false;  // exited, not yet collected
  std::string name;
};

// Every process of the machine the tests may see, read at one moment.
std::vector<ProcessInfo> allProcesses();

// One process, or nullopt when there is none of that pid.
std::optional<ProcessInfo> processInfo(pid_t pid);

// Makes the test process adopt the orphans of its descendants, so that a
// process left behind by a git run stays visible as the test's child after
// the agent is gone. False where the system has no such facility.
bool adoptOrphans();

// A pipe whose two ends are close-on-exec; false on failure.
bool openPipe(int fds[2]);

// Copies up to bytes of what the pipe from holds into the pipe to, leaving
// them in from, without waiting: the count, or -1 with errno (EAGAIN while
// from is empty or to full, ENOSYS where the system has no tee(2)). Linux
// shares the pages between both pipes, as korvel-session's copy does.
long teePipe(int from, int to, std::size_t bytes);

// A shell command that lists the descriptors of the shell that runs it, one
// number a line, and what it prints when the shell holds 0 to 2 alone; and
// what `ls /dev/fd/` prints of its own descriptors when it inherited 0 to 2
// alone.
struct DescriptorListing {
  std::string command;
  std::string onlyStandardStreams;
  std::string lsOfItsOwn;
};
DescriptorListing shellDescriptorListing();

// The soft limit on open files the agent raises itself to under the hard
// limit hard: hard itself, on macOS at most OPEN_MAX (its setrlimit takes no
// more, an unlimited hard limit included).
rlim_t raisedOpenFileLimit(rlim_t hard);

// The number of pages of [start, start + bytes) that are resident (mincore,
// whose vector's type differs between the systems), or SIZE_MAX on failure.
std::size_t residentPages(void* start, std::size_t bytes);

// The shell words that run a command in a session of its own, as setsid(1)
// does; macOS has no setsid(1), and perl's POSIX module stands in.
std::string newSessionCommand();

// A file system of a few hundred KiB mounted at a directory for one test,
// detached on destruction; mounted() is false (with why()) where that is not
// allowed.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace korvel::test
