// git through the agent, measured against git started directly in the same
// run: a short call (git rev-parse HEAD) request to reply, and the time from
// a "cancel" to the "aborted" reply of a git that would run for 30 s.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/wire/base64.hpp"
#include "support/host.hpp"

namespace {

using namespace korvel::bench;

// The host's side with every line parsed as JSON: the replies here are small.
class JsonAgent {
 public:
  void send(const boost::json::object& message) { agent_.send(boost::json::serialize(message) + "\n"); }

  boost::json::object readLine() { return boost::json::parse(agent_.readLine()).as_object(); }

  // The reply of request id, skipping its progress events.
  boost::json::object replyFor(std::uint64_t id) {
    for (;;) {
      auto line = readLine();
      if (line.at("id").to_number<std::uint64_t>() == id && line.at("kind") != "progress") return line;
    }
  }

 private:
  Agent agent_;
};

const std::vector<std::string> kRevParse{"git", "-c", "color.ui=false", "-c", "core.quotepath=false", "rev-parse",
                                         "HEAD"};

// git started by posix_spawnp with its output drained to the end, as a
// program of our own would do it without the agent.
void runDirect(const std::string& cwd) {
  korvel::UniqueFd in, out, err;
  pid_t pid = spawnWithPipes("git", kRevParse, cwd, in, out, err);
  in.reset();
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open = 2;
  char chunk[8192];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      if (::read(p.fd, chunk, sizeof chunk) <= 0) {
        p.fd = -1;
        --open;
      }
    }
  }
  int status;
  ::waitpid(pid, &status, 0);
}

void BM_RevParseAgentAgainstDirectSpawn(benchmark::State& state) {
  Repository repo;
  JsonAgent agent;
  boost::json::array args{"rev-parse", "HEAD"};
  std::vector<double> direct, viaAgent;
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    runDirect(repo.path());
    direct.push_back(millisecondsSince(start));

    start = Clock::now();
    agent.send({{"kind", "request"}, {"id", ++id}, {"operation", "git"}, {"cwd", repo.path()}, {"args", args}});
    auto reply = agent.replyFor(id);
    viaAgent.push_back(millisecondsSince(start));
    if (reply.at("kind") != "result") state.SkipWithError("git failed");
  }
  state.counters["direct_ms_p50"] = percentile(direct, 0.5);
  state.counters["agent_ms_p50"] = percentile(viaAgent, 0.5);
  state.counters["ratio_p50"] = percentile(viaAgent, 0.5) / percentile(direct, 0.5);
  state.counters["agent_ms_p99"] = percentile(viaAgent, 0.99);
}
BENCHMARK(BM_RevParseAgentAgainstDirectSpawn)->Iterations(500)->Unit(benchmark::kMillisecond);

// True once no process of the group is left. Zombies count as left, so the
// processes this benchmark adopts (see main) are collected first.
bool groupGone(pid_t group, pid_t member) {
  auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    int status;
    ::waitpid(member, &status, WNOHANG);
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_CancelRunningGit(benchmark::State& state) {
  Repository repo;
  JsonAgent agent;
  // The shell tells its pid (in git's process group) and becomes a sleep.
  boost::json::array args{"-c", "alias.wait=!echo $$ >&2; exec sleep 30", "wait"};
  std::vector<double> latency;
  std::uint64_t id = 0, left = 0;
  std::mt19937 random(4);
  std::uniform_int_distribution<int> phase(0, 9999);
  for (auto _ : state) {
    agent.send({{"kind", "request"},
                {"id", ++id},
                {"operation", "git"},
                {"cwd", repo.path()},
                {"args", args},
                {"progress", true}});
    auto event = agent.readLine();
    auto text = korvel::base64::decode(event.at("value").as_string());
    pid_t shell = static_cast<pid_t>(std::stol(std::string(text->begin(), text->end())));
    pid_t group = ::getpgid(shell);
    // A host's cancel comes at any moment of the supervisor's 10 ms period,
    // not at a fixed distance from git's start.
    std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));

    auto start = Clock::now();
    agent.send({{"kind", "cancel"}, {"id", id}});
    auto reply = agent.replyFor(id);
    latency.push_back(millisecondsSince(start));
    if (reply.at("code") != "aborted") state.SkipWithError("not aborted");
    if (group > 0 && !groupGone(group, shell)) ++left;
  }
  state.counters["cancel_ms_p50"] = percentile(latency, 0.5);
  state.counters["cancel_ms_p99"] = percentile(latency, 0.99);
  state.counters["cancel_ms_max"] = percentile(latency, 1.0);
  state.counters["groups_left"] = static_cast<double>(left);
}
BENCHMARK(BM_CancelRunningGit)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
#ifdef __linux__
  // Killed git's orphans come to us rather than to an init that may never
  // collect them, so that "no process of the group left" can be checked.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
