// The file-system methods against OpenSSH's sftp-server, both started
// locally on the same files in the same run:
//   - "readFile" of 64 MiB, request to fully decoded bytes at the client,
//     against sftp "get" of the same file;
//   - "writeFile" of 64 MiB, Base64 encoding included, against sftp "put";
//   - "readdir" of 10,000 entries, reply parsed, against sftp "ls -1";
//   - the agent's peak RSS above idle during one 64 MiB "readFile".
// sftp runs as `sftp -b <batch> -D <sftp-server>`: no ssh, no network, one
// process pair per batch. Its start-up is measured on its own as well, so
// the table shows how much of each sftp figure it is.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/memory/byte_buffer.hpp"
#include "core/wire/base64.hpp"
#include "support/host.hpp"
#include "support/system.hpp"

namespace {

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr int kEntries = 10000;
using namespace korvel::bench;

// ---- fixtures ----

struct Fixture {
  TempDir dir{"korvel-bench"};
  std::string root = dir.path();
  std::string bigFile = root + "/big";         // 64 MiB of random bytes
  std::string manyDir = root + "/many";        // 10,000 empty files
  std::string agentOut = root + "/agent-out";  // where "writeFile" writes
  std::string sftpOut = root + "/sftp-out";    // where "get" and "put" write
  korvel::ByteBuffer data = randomBytes(kFileSize);  // the content of bigFile

  Fixture() {
    writeFile(bigFile, data.data(), kFileSize);
    std::filesystem::create_directory(manyDir);
    for (int i = 0; i < kEntries; ++i) std::ofstream(manyDir + "/entry-" + std::to_string(i));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- the agent, driven as the host drives it ----

// A result line is {"id":N,"kind":"result","value":...}: the writer sorts
// keys and writes compact JSON, so a client that knows this can take the
// Base64 text without a general JSON parse of 89 MB. The decoded bytes go
// to a ByteBuffer, whose large buffers come from the kept blocks of the
// client's own copy of the agent's core: like the read buffer, the decode
// buffer of the last reply is reused rather than faulted in afresh.
korvel::ByteBuffer agentReadFile(Agent& agent, const std::string& path) {
  const auto id = agent.nextId();
  agent.send(fsRequest(id, "readFile", path) + "}\n");
  std::string_view line = agent.readLine();
  const std::string prefix = R"({"id":)" + std::to_string(id) + R"(,"kind":"result","value":")";
  if (line.substr(0, prefix.size()) != prefix || line.size() < prefix.size() + 2 || line.substr(line.size() - 2) != "\"}")
    die("readFile failed: " + std::string(line.substr(0, 200)));
  auto bytes = korvel::base64::decode(line.substr(prefix.size(), line.size() - prefix.size() - 2));
  if (!bytes) die("readFile reply is not Base64");
  return std::move(*bytes);
}

void agentWriteFile(Agent& agent, const std::string& path, const korvel::ByteBuffer& data) {
  // The line is encoded and sent piece by piece, as a host streams a large
  // request: the encoding of one piece overlaps the agent reading the last,
  // and the client needs no 89 MB line of its own. Every byte is still
  // encoded by the client inside the measured time.
  constexpr std::size_t kPieceBytes = 768 << 10;  // 1 MiB of Base64 text
  static std::vector<char, korvel::DefaultInitAllocator<char>> piece(korvel::base64::encodedSize(kPieceBytes));
  const auto id = agent.nextId();
  agent.send(fsRequest(id, "writeFile", path) + R"(,"data":")");
  for (std::size_t done = 0; done < data.size(); done += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, data.size() - done);
    korvel::base64::encodeInto(data.data() + done, n, piece.data());
    agent.send(std::string_view(piece.data(), korvel::base64::encodedSize(n)));
  }
  agent.send("\"}\n");
  std::string_view reply = agent.readLine();
  if (reply.find(R"("kind":"result")") == std::string_view::npos) die("writeFile failed: " + std::string(reply));
}

std::size_t agentReaddir(Agent& agent, const std::string& path) {
  const auto id = agent.nextId();
  agent.send(fsRequest(id, "readdir", path) + "}\n");
  auto reply = boost::json::parse(agent.readLine());
  return reply.at("value").as_array().size();
}

// ---- sftp ----

void runSftp(const std::string& batch) { korvel::bench::runSftp(fixture().root, batch); }

// ---- benchmarks ----

// The agent benchmarks each keep one agent for all their repetitions, as a
// host keeps its agent: the figures are those of an agent in use. What the
// first large request of a fresh agent costs is measured on its own below.
void BM_AgentReadFile(benchmark::State& state) {
  static Agent agent;
  for (auto _ : state) {
    auto bytes = agentReadFile(agent, fixture().bigFile);
    if (bytes.size() != kFileSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(bytes.data());
  }
}

void BM_SftpGet(benchmark::State& state) {
  for (auto _ : state) runSftp("get " + fixture().bigFile + " " + fixture().sftpOut);
}

void BM_AgentWriteFile(benchmark::State& state) {
  static Agent agent;
  for (auto _ : state) agentWriteFile(agent, fixture().agentOut, fixture().data);
}

void BM_SftpPut(benchmark::State& state) {
  for (auto _ : state) runSftp("put " + fixture().bigFile + " " + fixture().sftpOut);
}

void BM_AgentReaddir(benchmark::State& state) {
  static Agent agent;
  for (auto _ : state)
    if (agentReaddir(agent, fixture().manyDir) != kEntries) state.SkipWithError("wrong entry count");
}

void BM_SftpLs(benchmark::State& state) {
  for (auto _ : state) runSftp("ls -1 " + fixture().manyDir);
}

void BM_SftpStartup(benchmark::State& state) {
  for (auto _ : state) runSftp("pwd");
}

// ---- peak memory ----

double peakRssAboveIdleMB() {
  Agent agent;
  const auto idle = memoryNowKiB(agent.pid());
  agentReadFile(agent, fixture().bigFile);
  const auto peak = memoryPeakKiB(agent.pid());
  return static_cast<double>(peak - idle) * 1024.0 / 1e6;
}

// The first request of a fresh agent: its large buffers are new memory.
template <class Request>
double firstRequestMs(Request run) {
  Agent agent;
  const auto start = std::chrono::steady_clock::now();
  run(agent);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// ---- the table ----

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.aggregate_name == "median") medianMs[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medianMs;
};

void registerAll() {
  auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  };
  add("agent_readFile_64MiB", BM_AgentReadFile);
  add("sftp_get_64MiB", BM_SftpGet);
  add("agent_writeFile_64MiB", BM_AgentWriteFile);
  add("sftp_put_64MiB", BM_SftpPut);
  add("agent_readdir_10000", BM_AgentReaddir);
  add("sftp_ls_10000", BM_SftpLs);
  add("sftp_startup", BM_SftpStartup);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (::access(kSftpServer, X_OK) != 0) {
    std::printf("fs_vs_sftp: %s is missing (on Debian: the package openssh-sftp-server); skipped\n", kSftpServer);
    return 0;
  }
  fixture();
  registerAll();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  auto& ms = collector.medianMs;
  struct Row {
    const char* what;
    const char* agent;
    const char* sftp;
    double goal;
  };
  const Row rows[] = {
      {"readFile 64 MiB vs get", "agent_readFile_64MiB", "sftp_get_64MiB", 1.8},
      {"writeFile 64 MiB vs put", "agent_writeFile_64MiB", "sftp_put_64MiB", 2.0},
      {"readdir 10,000 vs ls -1", "agent_readdir_10000", "sftp_ls_10000", 0.5},
  };
  // Times, so lower is better: the agent may take at most goal times as long.
  std::printf("\n| operation | agent (ms) | sftp (ms) | agent / sftp | goal | met |\n|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (!ms.count(r.agent) || !ms.count(r.sftp)) continue;
    const double ratio = ms[r.agent] / ms[r.sftp];
    std::printf("| %s | %.1f | %.1f | %.2f | <= %.1f | %s |\n", r.what, ms[r.agent], ms[r.sftp], ratio, r.goal,
                ratio <= r.goal ? "yes" : "no");
  }
  if (ms.count("sftp_startup")) std::printf("\nsftp start-up alone (batch \"pwd\"): %.1f ms\n", ms["sftp_startup"]);
  std::printf("first request of a fresh agent: readFile 64 MiB %.1f ms, writeFile 64 MiB %.1f ms\n",
              firstRequestMs([](Agent& a) { agentReadFile(a, fixture().bigFile); }),
              firstRequestMs([](Agent& a) { agentWriteFile(a, fixture().agentOut, fixture().data); }));
  const double rss = peakRssAboveIdleMB();
  std::printf("agent peak RSS above idle during one 64 MiB readFile: %.1f MB (goal: at most 80 MB) %s\n", rss,
              rss <= 80.0 ? "met" : "NOT met");
  benchmark::Shutdown();
  return 0;
}
