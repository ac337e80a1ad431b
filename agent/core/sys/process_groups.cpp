#include "core/sys/process_groups.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace korvel {

ProcessGroups::Spawning::Spawning(ProcessGroups& groups) : groups_(groups) {
  std::lock_guard<std::mutex> guard(groups_.lock_);
  allowed_ = !groups_.closed_;
  if (!allowed_) return;
  // Room for this spawn's leader, so that started() never needs memory: a
  // git that has started is registered, and so killed and collected, even
  // when the system refuses memory just then.
  groups_.groups_.reserve(groups_.groups_.size() + groups_.spawning_ + 1);
  ++groups_.spawning_;
}

ProcessGroups::Spawning::~Spawning() {
  if (!allowed_) return;
  std::lock_guard<std::mutex> guard(groups_.lock_);
  if (--groups_.spawning_ == 0) groups_.spawnEnded_.notify_all();
}

void ProcessGroups::Spawning::started(pid_t group) {
  std::lock_guard<std::mutex> guard(groups_.lock_);
  groups_.groups_.push_back(group);
}

pid_t ProcessGroups::collect(pid_t group, int* status) {
  std::lock_guard<std::mutex> guard(lock_);
  pid_t r = ::waitpid(group, status, WNOHANG);
  const int error = errno;
  if (r != 0) groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
  errno = error;
  return r;
}

void ProcessGroups::killAll() noexcept {
  std::unique_lock<std::mutex> guard(lock_);
  closed_ = true;
  spawnEnded_.wait(guard, [this] { return spawning_ == 0; });
  for (pid_t group : groups_) ::kill(-group, SIGKILL);
}

std::size_t ProcessGroups::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return groups_.size();
}

ProcessGroups& gitProcessGroups() {
  // Every git run ends with its worker, and the agent exits only once every
  // worker has been joined, or by a signal, which runs no destructor.
  static ProcessGroups groups;
  return groups;
}

}  // namespace korvel
