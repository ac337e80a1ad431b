// A git run from start to reply: input, exit status, stopping git, and git
// that cannot be started.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

// Waits (at most 20 s) for a file that a shell command writes with mv, so
// that its content is complete once it exists, and returns that content.
std::string awaitFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no " << path;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return readTextFile(path);
}

// The shell's way to leave the pid of its last background job in "$1". git
// appends "$@" to an alias's command, so commands that take arguments end
// with "true", which ignores them.
const std::string kRecordPid = R"(echo $! >"$1.tmp" && mv "$1.tmp" "$1")";

TEST(GitRun, StdinIsFedThenClosed) {
  GitRepo repo;
  AgentProcess agent;
  const std::string mebibyte(1 << 20, 'a');
  struct Case {
    boost::json::object members;
    boost::json::array args;
    std::string stdoutText;
  };
  const Case cases[] = {
      {{{"stdin", base64Encode("hello\n")}}, {"hash-object", "--stdin"}, "ce013625030ba8dba906f756967f9e9ca394464a\n"},
      // Larger than a pipe holds: fed while git reads.
      {{{"stdin", base64Encode(mebibyte)}}, {"hash-object", "--stdin"}, "7c7377879f52df073befeb0cb7df4d1a4b6b7563\n"},
      // No input and empty input: git reads end of input at once.
      {{}, {"hash-object", "--stdin"}, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n"},
      {{{"stdin", ""}}, {"hash-object", "--stdin"}, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n"},
      // Input that git never reads is no error.
      {{{"stdin", base64Encode(mebibyte)}}, shellArgs("printf done"), "done"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    auto reply = agent.call(id++, gitRequest(repo.path(), c.args, c.members));
    EXPECT_EQ(stdoutOf(reply), c.stdoutText) << boost::json::serialize(c.args);
    EXPECT_EQ(reply.at("value").at("exitCode"), 0);
  }
}

TEST(GitRun, ExitStatusIsTheResultNotAnError) {
  GitRepo repo;
  AgentProcess agent;
  struct Case {
    boost::json::array args;
    int exitCode;
  };
  const Case cases[] = {
      {shellArgs("exit 0"), 0},
      {shellArgs("exit 3"), 3},
      {{"rev-parse", "--verify", "no-such-branch"}, 128},
      {shellArgs("exit 255"), 255},
      // git itself ended by a signal the agent did not send.
      {shellArgs("kill -KILL $PPID"), 1},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    auto reply = agent.call(id++, gitRequest(repo.path(), c.args));
    ASSERT_EQ(errorOf(reply), "(result)") << boost::json::serialize(c.args);
    EXPECT_EQ(reply.at("value").at("exitCode"), c.exitCode) << boost::json::serialize(c.args);
  }
  auto reply = agent.call(id++, gitRequest(repo.path(), {"rev-parse", "--verify", "no-such-branch"}));
  EXPECT_EQ(stderrOf(reply), "fatal: Needed a single revision\n");
}

TEST(GitRun, StoppingARunningGitEndsItsWholeGroupAndAnswersAborted) {
  enum class Stop { cancelAtOnce, cancelWhileRunning, endOfInput, signal };
  struct Case {
    const char* name;
    Stop stop;
    std::string command;
    bool progress;
    std::size_t group;  // git and what it started, all running before the stop
    int signal = 0;     // sent to the agent for Stop::signal
  };
  // The sleeps stay in git's process group, so the kill reaches them too.
  const Case cases[] = {
      {"cancel at once", Stop::cancelAtOnce, "sleep 60 & wait", false, 0},
      {"cancel while a sleep runs", Stop::cancelWhileRunning, "sleep 60 & wait", false, 3},
      {"cancel while two sleeps run, with progress", Stop::cancelWhileRunning,
       "echo ready >&2; sleep 300 & sleep 300 & wait", true, 4},
      {"end of input while a sleep runs", Stop::endOfInput, "sleep 60 & wait", false, 3},
      // The agent ends as at the end of its input, then by the signal.
      {"SIGTERM while a sleep runs", Stop::signal, "sleep 60 & wait", false, 3, SIGTERM},
      {"SIGHUP while a sleep runs", Stop::signal, "sleep 60 & wait", false, 3, SIGHUP},
      {"SIGINT while two sleeps run", Stop::signal, "sleep 300 & sleep 300 & wait", false, 4, SIGINT},
  };
  // One started under nohup, or in the background of a shell, would have
  // the agent ignore SIGHUP or SIGINT: the test sets the defaults itself.
  struct DefaultActions {
    DefaultActions() {
      for (int i = 0; i < 3; ++i) previous[i] = ::signal(kSignals[i], SIG_DFL);
    }
    ~DefaultActions() {
      for (int i = 0; i < 3; ++i) ::signal(kSignals[i], previous[i]);
    }
    const int kSignals[3] = {SIGTERM, SIGHUP, SIGINT};
    void (*previous[3])(int);
  } defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    AgentProcess agent;
    agent.hello();
    agent.request(1, gitRequest(repo.path(), shellArgs(c.command), {{"progress", c.progress}}));
    pid_t git = 0;
    if (c.group != 0) {
      git = gitChildOf(agent.pid());
      ASSERT_NE(git, 0);
      ASSERT_TRUE(eventually([&] { return livingGroupMembers(git).size() >= c.group; }))
          << describe(livingGroupMembers(git));
    }
    if (c.stop == Stop::endOfInput)
      agent.closeInput();
    else if (c.stop == Stop::signal)
      ASSERT_EQ(::kill(agent.pid(), c.signal), 0);
    else
      agent.cancel(1);
    auto reply = agent.replyFor(1, nullptr, std::chrono::seconds(20));
    EXPECT_EQ(errorOf(reply), "aborted: Git operation was aborted");
    if (git != 0) {
      EXPECT_TRUE(eventually([&] { return livingGroupMembers(git).empty(); })) << describe(livingGroupMembers(git));
    }
    EXPECT_TRUE(eventually([&] { return livingDescendants(agent.pid()).empty(); }))
        << describe(livingDescendants(agent.pid()));
    if (c.stop == Stop::endOfInput) {
      EXPECT_EQ(agent.exitCode(), 0);
    }
    if (c.stop == Stop::signal) {
      auto status = agent.wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "status " << *status;
    }
  }
}

TEST(GitRun, GitThatCannotStartIsReported) {
  GitRepo repo;
  TempDir emptyPath;
  writeTextFile(repo / "file", "");
  struct Case {
    std::optional<std::string> path;  // the agent's PATH; nullopt keeps ours
    std::string cwd;
    std::string error;
  };
  const Case cases[] = {
      {emptyPath.path(), repo.path(), "git-not-found: Git is not installed"},
      {std::nullopt, repo / "missing", "git-not-found: Git is not installed"},
      {std::nullopt, repo / "file", "ENOTDIR: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    AgentOptions options;
    if (c.path) options.env["PATH"] = *c.path;
    AgentProcess agent(options);
    EXPECT_EQ(errorOf(agent.call(1, gitRequest(c.cwd, {"status"}))), c.error) << c.cwd;
  }
}

TEST(GitRun, DescendantHoldingThePipesAfterGitExitedDoesNotHoldTheReply) {
  // A new session takes the sleep out of git's process group, so no kill of the
  // group reaches it, and it keeps git's streams open far longer than the
  // reply may wait.
  struct Case {
    const char* name;
    std::string command;
    std::string stdinBytes;
    std::string stdoutText;
  };
  const Case cases[] = {
      {"holding standard output and error", newSessionCommand() + " sleep 300 & " + kRecordPid + "; true", "", ""},
      // Through fd 3 it holds standard input too, and never reads the input,
      // which is larger than a pipe holds.
      {"holding all three streams, input unread",
       "exec 3<&0; " + newSessionCommand() + " sleep 300 <&3 3<&- & " + kRecordPid + "; printf started; true",
       std::string(1 << 20, 'x'), "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    AgentProcess agent;
    agent.hello();
    const std::string pidFile = repo / "sleep.pid";
    boost::json::object members;
    if (!c.stdinBytes.empty()) members["stdin"] = base64Encode(c.stdinBytes);
    agent.request(1, gitRequest(repo.path(), shellArgs(c.command, {pidFile}), members));
    auto reply = agent.replyFor(1, nullptr, std::chrono::seconds(30));
    const auto sleeper = static_cast<pid_t>(std::stol(awaitFile(pidFile)));
    struct Reap {
      pid_t pid;
      ~Reap() { ::kill(pid, SIGKILL); }
    } reap{sleeper};
    ASSERT_EQ(errorOf(reply), "(result)");
    EXPECT_EQ(stdoutOf(reply), c.stdoutText);
    EXPECT_EQ(reply.at("value").at("exitCode"), 0);
    // The scenario held: when the reply came, the sleeper was still alive
    // with the pipes open, in a group of its own.
    auto info = processInfo(sleeper);
    ASSERT_TRUE(info && alive(*info)) << "the descendant should still hold the pipes";
    EXPECT_EQ(info->group, sleeper);
    agent.closeInput();
    EXPECT_EQ(agent.exitCode(), 0);
  }
}

}  // namespace
}  // namespace korvel::test
