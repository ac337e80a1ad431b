// 64 `git status` in flight through the agent, against the same 64 runs
// started directly with the environment the agent gives git.
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cases.hpp"
#include "core/sys/unique_fd.hpp"
#include "core/wire/base64.hpp"

extern char** environ;

namespace korvel::bench::scale {
namespace {

struct GitStatus {
  static constexpr int kRuns = 64;
  Repository repo{2000};
  std::vector<std::string> env;  // git's environment as the agent sets it
  std::vector<char*> envp;
  std::string expected;          // what one `git status` prints
  std::string tail;

  const std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain"};

  GitStatus() {
    // Changes for status to report: one file modified, one untracked.
    writeFile(repo.path() + "/d0/f0", "changed\n", 8);
    writeFile(repo.path() + "/untracked", "new\n", 4);
    const std::vector<std::pair<std::string, std::string>> fixed{
        {"GIT_EDITOR", "true"}, {"GIT_PAGER", "cat"}, {"GIT_SEQUENCE_EDITOR", "true"},
        {"GIT_TERMINAL_PROMPT", "0"}, {"LANG", "C"}, {"LC_ALL", "C"}};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(fixed.begin(), fixed.end(),
                                  [&](const auto& kv) { return entry.rfind(kv.first + "=", 0) == 0; });
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : fixed) env.push_back(name + "=" + value);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    expected = direct(1).front();
    if (expected.find("d0/f0") == std::string::npos) die("git status printed: " + expected);
    tail = R"(,"kind":"result","value":{"exitCode":0,"stderr":"","stdout":")" +
           korvel::base64::encode(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()) +
           "\"}}\n";
  }

  // n runs started at once, their output drained together; the standard
  // output of each.
  std::vector<std::string> direct(int n) {
    struct Run {
      pid_t pid;
      korvel::UniqueFd in, out, err;
      std::string stdoutText;
    };
    std::vector<Run> runs(static_cast<std::size_t>(n));
    std::vector<std::string> argv{"git", "-c", "color.ui=false", "-c", "core.quotepath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& r : runs) {
      r.pid = spawnWithPipes("git", argv, repo.path(), r.in, r.out, r.err, envp.data());
      r.in.reset();
    }
    std::vector<pollfd> fds;
    for (auto& r : runs) {
      fds.push_back({r.out.get(), POLLIN, 0});
      fds.push_back({r.err.get(), POLLIN, 0});
    }
    std::size_t open = fds.size();
    char chunk[65536];
    while (open > 0) {
      if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0 && errno != EINTR) die("poll");
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
          if (i % 2 == 0) runs[i / 2].stdoutText.append(chunk, static_cast<std::size_t>(got));
          continue;
        }
        fds[i].fd = -1;
        --open;
      }
    }
    std::vector<std::string> outputs;
    for (auto& r : runs) {
      int status = 0;
      ::waitpid(r.pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("git status failed");
      outputs.push_back(std::move(r.stdoutText));
    }
    return outputs;
  }

  double viaAgent(Agent& agent, std::uint64_t firstId) {
    std::string requests;
    std::string argsJson;
    for (const auto& a : args) argsJson += (argsJson.empty() ? "\"" : ",\"") + a + "\"";
    for (int i = 0; i < kRuns; ++i) {
      requests += R"({"kind":"request","id":)" + std::to_string(firstId + static_cast<std::uint64_t>(i)) +
                  R"(,"operation":"git","cwd":")" + repo.path() + R"(","args":[)" + argsJson + "]}\n";
    }
    ReplyReader reader(agent.output());
    IdCheck ids(firstId, kRuns);
    const auto start = Clock::now();
    agent.send(requests);
    for (int i = 0; i < kRuns; ++i) ids.see(reader.next(tail));
    return millisecondsSince(start);
  }

  double directTimed() {
    const auto start = Clock::now();
    auto outputs = direct(kRuns);
    const double ms = millisecondsSince(start);
    for (const auto& o : outputs)
      if (o != expected) die("git status printed other text");
    return ms;
  }

  void run(Results& results, bool quick) {
    Agent agent;
    std::uint64_t id = 1;
    viaAgent(agent, id);
    id += kRuns;
    directTimed();
    std::vector<double> agentMs, directMs;
    for (int i = 0; i < (quick ? 3 : 7); ++i) {
      agentMs.push_back(viaAgent(agent, id));
      id += kRuns;
      directMs.push_back(directTimed());
    }
    results.add({"git_status", "git status in flight vs the same runs started directly", kRuns, median(agentMs),
                 median(directMs), "ms", "<= 1.15x", median(agentMs) <= 1.15 * median(directMs)});
  }
};

}  // namespace

void runGitStatus(Results& results, bool quick) { GitStatus{}.run(results, quick); }

}  // namespace korvel::bench::scale
