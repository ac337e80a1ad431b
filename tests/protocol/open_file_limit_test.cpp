// Every git run holds several descriptors (its pipes, a pidfd, the run's
// buffers), and the agent serves 128 requests at once: under the soft limit
// a host commonly passes on, 256, that does not fit.
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kConcurrentRuns = 128;

bool hardLimitAtLeast(rlim_t wanted) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max >= wanted;
}

int filesIn(const std::string& path) {
  int count = 0;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
  }
  return count;
}

TEST(OpenFileLimit, ConcurrentGitRunsFitUnderALowSoftLimit) {
  if (!hardLimitAtLeast(4096)) GTEST_SKIP() << "the hard limit on open files is too low to raise the soft one";
  GitRepo repo;
  TempDir started;
  AgentProcess agent({.shellPrelude = "ulimit -S -n 256"});
  agent.hello();
  // Each run marks that it is running and waits for the release, so that
  // all of them hold their descriptors at the same time.
  std::string release = started / "release";
  std::string command = "touch '" + started.path() + "/run.'$$; while [ ! -e '" + release + "' ]; do sleep 0.05; done";
  for (int id = 1; id <= kConcurrentRuns; ++id) agent.request(id, gitRequest(repo.path(), shellArgs(command)));

  // Runs that failed never mark, so the wait ends once the count stands
  // still; for long enough that starting git on busy cores, or under
  // emulation (timeScale), is no stand-still.
  int marked = 0;
  const auto stillFor = 5s * timeScale();
  for (auto lastChange = std::chrono::steady_clock::now();
       marked < kConcurrentRuns && std::chrono::steady_clock::now() - lastChange < stillFor;) {
    std::this_thread::sleep_for(20ms);
    if (int now = filesIn(started.path()); now != marked) {
      marked = now;
      lastChange = std::chrono::steady_clock::now();
    }
  }
  EXPECT_EQ(filesIn(started.path()), kConcurrentRuns) << "not every run got as far as its shell";
  writeTextFile(release, "");

  int failed = 0;
  std::string firstError;
  for (int id = 1; id <= kConcurrentRuns; ++id) {
    auto reply = agent.replyFor(static_cast<std::uint64_t>(id), nullptr, 30s);
    if (reply["kind"] == "result" && reply.at("value").at("exitCode") == 0) continue;
    if (failed++ == 0) firstError = reply.empty() ? "(no reply)" : errorOf(reply);
  }
  EXPECT_EQ(failed, 0) << "first failure: " << firstError;
}

// git inherits the raised limit: it and what it starts may open as many
// files as the agent itself.
TEST(OpenFileLimit, GitInheritsTheRaisedLimit) {
  if (!hardLimitAtLeast(4096)) GTEST_SKIP() << "the hard limit on open files is too low to raise the soft one";
  GitRepo repo;
  AgentProcess agent({.shellPrelude = "ulimit -S -n 256"});
  auto reply = agent.call(1, gitRequest(repo.path(), shellArgs("echo $(ulimit -S -n) $(ulimit -H -n)")));
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The hard limit is often unlimited on macOS, and the soft one then stops
  // at OPEN_MAX.
  std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  std::string soft = std::to_string(raisedOpenFileLimit(own.rlim_max));
  EXPECT_EQ(stdoutOf(reply), soft + " " + hard + "\n") << errorOf(reply);
}

}  // namespace
}  // namespace korvel::test
