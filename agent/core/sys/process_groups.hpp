#pragma once
// The process groups of the git runs alive right now, so that an agent that
// must end at once (a second stop signal, a host that stopped reading) can
// kill every one of them first and leave no git behind.
//
// A group is registered from its spawn until its leader is collected. A
// spawn runs inside a Spawning, which killAll waits out, so a git being
// started is either refused or registered before the kill. The collection
// runs under the register's lock, so a group is never killed after its
// leader was collected, when its number may name another process. (A
// leader that has exited but is not yet collected still holds its group's
// number: no other group can carry it meanwhile.)
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace korvel {

class ProcessGroups {
 public:
  // One spawn of a group leader.
  class Spawning {
   public:
    explicit Spawning(ProcessGroups& groups);
    ~Spawning();
    Spawning(const Spawning&) = delete;
    Spawning& operator=(const Spawning&) = delete;
    // False once killAll has run: nothing may be started any more.
    bool allowed() const { return allowed_; }
    // Registers the leader just started (its pid is its group's number).
    // The first call of a Spawning needs no memory.
    void started(pid_t group);

   private:
    ProcessGroups& groups_;
    bool allowed_;
  };

  ProcessGroups() = default;
  ProcessGroups(const ProcessGroups&) = delete;
  ProcessGroups& operator=(const ProcessGroups&) = delete;

  // waitpid(group, status, WNOHANG) for a registered leader; the group
  // leaves the register when it answers anything but 0. errno is kept.
  pid_t collect(pid_t group, int* status);

  // Sends SIGKILL to every registered group, once the spawns under way have
  // registered theirs, and refuses every later spawn.
  void killAll() noexcept;

  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable spawnEnded_;
  std::size_t spawning_ = 0;
  bool closed_ = false;
  std::vector<pid_t> groups_;
};

// The agent's git runs register here.
ProcessGroups& gitProcessGroups();

}  // namespace korvel
