// One agent build against another in the same run, on the same files:
//   - "readFile" of 64 MiB, request to the whole reply line at the client;
//   - "lstat" throughput with 120 requests in flight all the time.
// The agents measured are given as LABEL=PATH arguments after the benchmark
// flags. Without any, the run compares this build's agent ("release") with
// the static x86-64 release artefact ("static", dist/ of the source tree)
// where `make dist` has made it.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/host.hpp"

namespace {

using korvel::bench::Agent;
using korvel::bench::die;

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr int kLstatPaths = 256;
constexpr int kInFlight = 120;
constexpr int kLstatsPerIteration = 12000;

struct Fixture {
  korvel::bench::TempDir dir{"korvel-bench-builds"};
  std::string bigFile;
  std::vector<std::string> paths;  // for lstat: files and symbolic links

  Fixture() {
    bigFile = dir.path() + "/big";
    auto data = korvel::bench::randomBytes(kFileSize, 7);
    korvel::bench::writeFile(bigFile, data.data(), data.size());
    for (int i = 0; i < kLstatPaths; ++i) {
      std::string path = dir.path() + "/entry-" + std::to_string(i);
      std::string text = std::to_string(i);
      if (i % 2 == 0) {
        korvel::bench::writeFile(path, text.data(), text.size());
      } else if (::symlink("big", path.c_str()) != 0) {
        die("symlink");
      }
      paths.push_back(std::move(path));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string request(std::uint64_t id, const char* method, const std::string& path) {
  return korvel::bench::fsRequest(id, method, path) + "}\n";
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
