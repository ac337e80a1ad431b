// One agent build against another in the same run, on the same files:
//   - "readFile" of 64 MiB, request to the whole reply line at the client;
//   - "lstat" throughput with 120 requests in flight all the time.
// The agents measured are given as LABEL=PATH arguments after the benchmark
// flags. Without any, the run compares this build's agent ("release") with
// the static x86-64 release artefact ("static", dist/ of the source tree)
// where `make dist` has made it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr int kLstatPaths = 256;
constexpr int kInFlight = 120;
constexpr int kLstatsPerIteration = 12000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "agent_builds: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Fixture {
  std::string root;
  std::string bigFile;
  std::vector<std::string> paths;  // for lstat: files and symbolic links

  Fixture() {
    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    root = pattern;
    bigFile = root + "/big";
    std::vector<char> data(kFileSize);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < kFileSize; i += 8) {
      std::uint64_t v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(bigFile, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    for (int i = 0; i < kLstatPaths; ++i) {
      std::string path = root + "/entry-" + std::to_string(i);
      if (i % 2 == 0) {
        std::ofstream(path) << i;
      } else if (::symlink("big", path.c_str()) != 0) {
        die("symlink");
      }
      paths.push_back(std::move(path));
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The agent driven through pipes as the host drives it.
class Agent {
 public:
  explicit Agent(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = path;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) die("spawn " + path);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    readLine();  // hello
  }
  ~Agent() {
    ::close(in_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("write to agent");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line without its line feed; valid until the next call.
  std::string_view readLine() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    std::size_t scanned = 0;
    for (;;) {
      const void* nl = std::memchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned);
      if (nl != nullptr) {
        auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        consumed_ = at + 1;
        return {buffer_.data(), at};
      }
      scanned = buffer_.size();
      constexpr std::size_t kRead = 1 << 20;
      std::size_t old = buffer_.size();
      buffer_.resize(old + kRead);
      ssize_t n = ::read(out_, buffer_.data() + old, kRead);
      buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("read from agent");
    }
  }

  std::uint64_t nextId() { return id_++; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::uint64_t id_ = 1;
};

std::string request(std::uint64_t id, const char* method, const std::string& path) {
  return R"({"kind":"request","id":)" + std::to_string(id) + R"(,"operation":"fs","method":")" + method +
         R"(","path":")" + path + "\"}\n";
}

bool isResult(std::string_view line) { return line.find(R"("kind":"result")") != std::string_view::npos; }

void readFile64MiB(benchmark::State& state, const std::string& agentPath) {
  Fixture& f = fixture();
  Agent agent(agentPath);
  const std::size_t encoded = (kFileSize + 2) / 3 * 4;
  for (auto _ : state) {
    agent.send(request(agent.nextId(), "readFile", f.bigFile));
    std::string_view line = agent.readLine();
    if (!isResult(line.substr(0, 64)) || line.size() < encoded) die("readFile failed: " + std::string(line.substr(0, 200)));
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void lstatInFlight(benchmark::State& state, const std::string& agentPath) {
  Fixture& f = fixture();
  Agent agent(agentPath);
  std::string batch;
  for (auto _ : state) {
    int sent = 0, answered = 0;
    auto sendSome = [&](int n) {
      batch.clear();
      for (int i = 0; i < n; ++i, ++sent)
        batch += request(agent.nextId(), "lstat", f.paths[static_cast<std::size_t>(sent % kLstatPaths)]);
      agent.send(batch);
    };
    sendSome(kInFlight);
    while (answered < kLstatsPerIteration) {
      if (!isResult(agent.readLine())) die("lstat failed");
      ++answered;
      if (sent < kLstatsPerIteration) sendSome(1);
    }
  }
  state.counters["lstat/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLstatsPerIteration,
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, std::string>> agents;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "usage: %s [benchmark flags] [LABEL=AGENT_PATH ...]\n", argv[0]);
      return 2;
    }
    agents.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (agents.empty()) {
    agents.emplace_back("release", KORVEL_AGENT_PATH);
    // build/bin/korvel-remote-helper -> the source tree's dist/
    auto dist = std::filesystem::path(KORVEL_AGENT_PATH).parent_path().parent_path().parent_path() / "dist" /
                "korvel-remote-helper-linux-x86_64";
    if (::access(dist.c_str(), X_OK) == 0) agents.emplace_back("static", dist.string());
  }
  // Alternating agents within each case, so a drift of the machine's speed
  // during the run touches both alike.
  for (const auto& [label, path] : agents)
    benchmark::RegisterBenchmark(("readFile64MiB/" + label).c_str(), readFile64MiB, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const auto& [label, path] : agents)
    benchmark::RegisterBenchmark(("lstat120InFlight/" + label).c_str(), lstatInFlight, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
