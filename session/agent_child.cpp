#include "agent_child.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.hpp"

extern char** environ;

namespace korvel::session {

tl::expected<AgentChild, std::string> AgentChild::start(const std::string& path) {
  korvel::UniqueFd childInput, parentInput, parentOutput, childOutput;
  int error = korvel::platform::openPipe(childInput, parentInput);
  if (error == 0) error = korvel::platform::openPipe(parentOutput, childOutput);
  if (error != 0) return tl::unexpected(std::string("cannot make the agent's pipes: ") + std::strerror(error));
  // A long line of the agent's then crosses in fewer reads.
  korvel::platform::enlargePipeBuffer(parentOutput.get(), korvel::platform::kLinePipeBytes);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
  // The agent starts with the signal dispositions of a fresh process, not the
  // daemon's ignored SIGHUP and SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  AgentChild child;
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};
  int rc = ::posix_spawn(&child.pid_, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    child.pid_ = -1;
    return tl::unexpected("cannot start the agent " + path + ": " + std::strerror(rc));
  }
  korvel::platform::setNonBlocking(parentInput.get());
  korvel::platform::setNonBlocking(parentOutput.get());
  child.input_ = std::move(parentInput);
  child.output_ = std::move(parentOutput);
  return child;
}

AgentChild::AgentChild(AgentChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::move(other.input_)), output_(std::move(other.output_)) {}

AgentChild::~AgentChild() {
  input_.reset();
  output_.reset();
  reap();
}

std::string AgentChild::reap() {
  if (pid_ <= 0) return {};
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (done < 0) return std::string("not known: ") + std::strerror(errno);
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace korvel::session
