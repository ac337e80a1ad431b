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

#include "core/base64.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Starts a program with pipes on its three streams; the caller keeps our ends.
pid_t spawnWithPipes(const char* program, std::vector<std::string> argv, const std::string& cwd,
                     korvel::UniqueFd& in, korvel::UniqueFd& out, korvel::UniqueFd& err) {
  korvel::UniqueFd childIn, childOut, childErr;
  if (korvel::platform::openPipe(childIn, in) || korvel::platform::openPipe(out, childOut) ||
      korvel::platform::openPipe(err, childErr))
    std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, childErr.get(), 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto args = pointers(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program, &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A repository with one commit, removed at the end.
class Repository {
 public:
  Repository() {
    char pattern[] = "/tmp/korvel-git-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    std::string init = "cd " + path_ +
                       " && git init -q . && git -c user.name=b -c user.email=b@example.com commit -q "
                       "--allow-empty -m first";
    if (std::system(init.c_str()) != 0) std::abort();
  }
  ~Repository() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The host's side: request lines in, reply lines out.
class Agent {
 public:
  // KORVEL_BENCH_AGENT names another build of the agent to compare with.
  Agent() {
    const char* other = std::getenv("KORVEL_BENCH_AGENT");
    std::string path = other != nullptr ? other : KORVEL_AGENT_PATH;
    pid_ = spawnWithPipes(path.c_str(), {path}, "", in_, out_, err_);
    readLine();  // hello
  }
  ~Agent() {
    in_.reset();
    int status;
    ::waitpid(pid_, &status, 0);
  }

  void send(const boost::json::object& message) {
    std::string line = boost::json::serialize(message) + "\n";
    for (std::size_t off = 0; off < line.size();) {
      ssize_t n = ::write(in_.get(), line.data() + off, line.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
  }

  boost::json::object readLine() {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto value = boost::json::parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        return value.as_object();
      }
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The reply of request id, skipping its progress events.
  boost::json::object replyFor(std::uint64_t id) {
    for (;;) {
      auto line = readLine();
      if (line.at("id").to_number<std::uint64_t>() == id && line.at("kind") != "progress") return line;
    }
  }

 private:
  pid_t pid_ = -1;
  korvel::UniqueFd in_, out_, err_;
  std::string buffer_;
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
  Agent agent;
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
  Agent agent;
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
