#pragma once
// The agent under the daemon: started with pipes on its standard input and
// output (standard error stays the daemon's /dev/null) and the daemon's own
// environment, which is the first caller's. One owner from spawn to reap.
#include <sys/types.h>

#include <string>

#include <tl/expected.hpp>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

class AgentChild {
 public:
  // Starts the agent at path; the message says why it could not.
  static tl::expected<AgentChild, std::string> start(const std::string& path);

  AgentChild(AgentChild&& other) noexcept;
  AgentChild& operator=(AgentChild&&) = delete;
  ~AgentChild();

  pid_t pid() const { return pid_; }
  int input() const { return input_.get(); }    // non-blocking, the daemon writes
  int output() const { return output_.get(); }  // non-blocking, the daemon reads
  // Closes the agent's standard input: it cancels what runs, answers and exits.
  void closeInput() { input_.reset(); }
  // Waits for the agent to exit (after its output has ended) and says how it
  // ended: "exit status N" or the signal's name; empty once reaped.
  std::string reap();

 private:
  AgentChild() = default;
  pid_t pid_ = -1;
  korvel::UniqueFd input_;
  korvel::UniqueFd output_;
};

}  // namespace korvel::session
