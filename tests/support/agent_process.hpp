#pragma once
// AgentProcess starts build/bin/korvel-remote-helper with pipes on its three
// standard streams and talks JSON lines to it, as the host does. Reads poll
// with a timeout, so a missing reply fails the test instead of hanging it.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace korvel::test {

// The agent under test: the executable named by KORVEL_TEST_AGENT when that
// is set (a release artefact, say), else the one this build made.
std::string agentExecutable();

// How many times longer than natively a time bound should be for the agent
// under test: KORVEL_TEST_TIME_SCALE (at least 1), which the release tests
// set for an agent run under CPU emulation. Bounds catch hangs; they are no
// speed goals.
int timeScale();

// Whether message is the agent's text for the system error errnum: the C
// library's description followed by " (os error N)". The build's own agent
// shares the tests' C library, so its message is compared whole; another
// agent (a static release build on another C library) words descriptions
// its own way, so of its message only the number is compared.
bool isSystemErrorMessage(std::string_view message, int errnum);

struct AgentOptions {
  // Environment overrides; a value of std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string executable = agentExecutable();
  std::vector<std::string> arguments;  // after argv[0]
  // Shell commands run just before the agent replaces the shell, for state
  // that survives exec and that posix_spawn cannot set itself: resource
  // limits ("ulimit -n 256"), ignored signals ("trap '' CHLD").
  std::string shellPrelude;
  // Gives the agent's ends of its standard input and output O_NONBLOCK, as a
  // host with non-blocking pipes would.
  bool nonBlockingStreams = false;
  // Resource limits (RLIMIT_AS, say), soft and hard alike, set in the child
  // between fork and exec, so that nothing else runs under them.
  std::vector<std::pair<int, rlim_t>> limits;
  // Runs the child as this user id, with the group id of the same number and
  // no supplementary groups, also set between fork and exec (the tests must
  // run as root for it).
  std::optional<uid_t> user;
  // Makes the child the leader of a session of its own, without a
  // controlling terminal, as sshd starts a command run without a tty.
  bool newSession = false;
  // How long send waits while the agent takes none of its input (times
  // timeScale) before it fails the test instead of hanging it.
  std::chrono::milliseconds inputPatience = std::chrono::seconds(60);
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Writes raw bytes to the agent's standard input. An agent that has
  // closed it takes the rest of them nowhere, silently; one that takes none
  // of them for AgentOptions::inputPatience fails the test, and send returns.
  void send(const std::string& bytes);
  // Serializes a JSON value and writes it as one line.
  void sendJson(const boost::json::value& message);
  // Sends {"kind":"request","id":id,...members}.
  void request(std::uint64_t id, boost::json::object members);
  void cancel(std::uint64_t id);
  void closeInput();
  void closeOutput();  // the host stops reading the agent's standard output

  // Whether the agent has written bytes not read yet, waiting up to timeout
  // for them; reads nothing, so a reply being written stays blocked on a
  // full pipe.
  bool outputPending(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next output line without its line feed, or nullopt on timeout or end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next output line parsed as JSON (fails the test on timeout).
  boost::json::value readJson(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exactly count bytes of output, those read already first, or fewer at
  // the timeout or the end. Reads no byte beyond them, so what follows
  // stays in the pipe.
  std::string readBytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The bytes in the output pipe that nothing has read yet.
  std::size_t bytesInPipe() const;
  // The read end of the agent's standard output, for tests that look at
  // the pipe itself.
  int outputFd() const { return out_; }
  // The hello line, read once after start.
  const boost::json::value& hello();
  // Sends a request and waits for its reply, skipping other lines (which are
  // kept for later readers).
  boost::json::object call(std::uint64_t id, boost::json::object members);
  // Waits for the reply (result or error) with this id; progress events of
  // that id read meanwhile are collected in progress if given.
  boost::json::object replyFor(std::uint64_t id, std::vector<boost::json::object>* progress = nullptr,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Waits for the process to exit; its status as from waitpid, or nullopt
  // on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exit code when the process exited normally, else -1 (or -2 on timeout).
  int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderrText();
  // Output read but not handed out as a line: once the agent has ended,
  // the part of a line it left behind.
  const std::string& unreadOutput() const { return outBuffer_; }

  pid_t pid() const { return pid_; }

 private:
  // Waits until standard output is readable (or has hung up); false at the
  // deadline.
  bool awaitOutput(std::chrono::steady_clock::time_point deadline);
  bool fillOutput(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  std::chrono::milliseconds inputPatience_;
  int in_ = -1;  // non-blocking: send waits for it with a bound
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::size_t scanned_ = 0;  // outBuffer_ holds no line feed before this
  std::vector<boost::json::object> pending_;
  std::optional<boost::json::value> hello_;
  std::optional<int> status_;
};

// {"operation":"fs","method":method} plus the given members.
inline boost::json::object fsRequest(const std::string& method, boost::json::object members = {}) {
  members["operation"] = "fs";
  members["method"] = method;
  return members;
}

// {"operation":"git","cwd":cwd,"args":args} plus the given members.
inline boost::json::object gitRequest(const std::string& cwd, boost::json::array args,
                                      boost::json::object members = {}) {
  members["operation"] = "git";
  members["cwd"] = cwd;
  members["args"] = std::move(args);
  return members;
}

// A fresh directory under /tmp, removed with everything below it at the end.
// Its path is the resolved one (on macOS /tmp is a link to /private/tmp), as
// the system reports it in descriptor and real paths.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether the file system holding dir takes a name that is not UTF-8; APFS
// refuses one with EILSEQ.
bool takesNonUtf8Names(const std::string& dir);

// An AgentOptions::shellPrelude that starts the agent with signals (names
// without SIG, space-separated) ignored, as nohup or a shell's trap leaves a
// child. dash, the usual /bin/sh, does not pass an ignored SIGCHLD on to
// what it runs; bash does.
inline std::string ignoringSignals(const std::string& signals) {
  return "exec /bin/bash -c 'trap \"\" " + signals + "; exec \"$0\" \"$@\"' \"$0\" \"$@\"";
}

// Writes a file with the given content (tests' own fixture helper).
void writeTextFile(const std::string& path, const std::string& content);
std::string readTextFile(const std::string& path);

std::string base64Encode(const std::string& bytes);
std::string base64Decode(const std::string& text);

}  // namespace korvel::test
