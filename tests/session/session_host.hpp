#pragma once
// A host that talks to the agent through korvel-session: it starts a session
// or attaches to one through a relay process, counts the lines it receives
// and keeps the lines it sent, so that after a drop it re-attaches with its
// count and re-sends what the agent was not given, as docs/sessions.md says
// a host must. Each SessionHost has a socket directory of its own (TMPDIR
// in a fresh temporary directory).
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent_process.hpp"

namespace korvel::test {

// The korvel-session under test: KORVEL_TEST_SESSION when set, else this build's.
std::string sessionExecutable();

// What a relay printed first and how it ended, for one-shot commands.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

class SessionHost {
 public:
  // A socket directory root of its own; env is added to the relay's environment.
  explicit SessionHost(std::map<std::string, std::optional<std::string>> env = {});
  // Ends every session of its socket directory, killing by pid a daemon
  // that does not answer or does not end.
  ~SessionHost();

  // korvel-session new with these options (the agent under test is added),
  // under these resource limits (which the daemon and the agent inherit).
  // Reads the session line and returns it.
  boost::json::object start(std::vector<std::string> options = {}, std::vector<std::pair<int, rlim_t>> limits = {});
  // Kills the relay as a dropped connection would (its pipes die with it),
  // throwing away the part of a line it had begun to print.
  void drop();
  // Attaches with the count received so far, re-sends what the daemon did
  // not take, and returns the session (or error) line.
  boost::json::object attach();
  // A second relay to the same session, for races: attach with this count,
  // nothing re-sent.
  std::unique_ptr<AgentProcess> rawAttach(std::uint64_t received);

  // Sends one host line (counted and kept unless it is an ack or an end).
  void sendLine(const std::string& line);
  void request(std::uint64_t id, boost::json::object members);
  void cancel(std::uint64_t id);
  void ack();
  void end();
  // Writes bytes to the relay without keeping them (a half line, say).
  void sendRaw(const std::string& bytes);

  // The next agent line (counted), or nullopt at timeout or end of output.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until the reply of id, collecting its progress events.
  boost::json::object replyFor(std::uint64_t id, std::vector<boost::json::object>* progress = nullptr);

  // Runs korvel-session with arguments in this host's environment.
  CommandResult command(const std::vector<std::string>& arguments);
  // The pids of the daemon and the agent, from korvel-session list; throws
  // std::runtime_error when list does not print the one session.
  std::pair<pid_t, pid_t> pids();

  AgentProcess& relay() { return *relay_; }
  const std::string& token() const { return token_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t sent() const { return sent_.size(); }
  const std::string& root() const { return root_.path(); }
  std::string socketDirectory() const;

 private:
  boost::json::object readSessionLine();

  TempDir root_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<AgentProcess> relay_;
  std::string token_;
  std::uint64_t received_ = 0;
  std::vector<std::string> sent_;  // every counted host line, in order
  std::vector<boost::json::object> pending_;
};

// The CPU time process pid has used, in seconds, as ps(1) prints it:
// [[dd-]hh:]mm:ss, with a fraction on BSD ("0:00.01"); -1 when ps cannot
// tell.
double cpuSeconds(pid_t pid);
// The same for a text ps printed.
double parseCpuTime(const std::string& text);

// Whether the process is gone (or only a zombie waiting for its parent).
bool processGone(pid_t pid);
// Waits (generously) until it is.
bool awaitGone(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(60));

// A connection of its own to the one socket in directory, as a relay's
// would be; -1 when it cannot connect.
int connectToSocketIn(const std::string& directory);

}  // namespace korvel::test
