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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/byte_buffer.hpp"

extern char** environ;

namespace {

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr int kEntries = 10000;
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fs_vs_sftp: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---- fixtures ----

struct Fixture {
  std::string root;
  std::string bigFile;     // 64 MiB of random bytes
  std::string manyDir;     // 10,000 empty files
  std::string agentOut;    // where "writeFile" writes
  std::string sftpOut;     // where "get" and "put" write
  korvel::ByteBuffer data; // the content of bigFile, for "writeFile"

  Fixture() {
    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    root = pattern;
    bigFile = root + "/big";
    manyDir = root + "/many";
    agentOut = root + "/agent-out";
    sftpOut = root + "/sftp-out";
    data.resize(kFileSize);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < kFileSize; i += 8) {
      std::uint64_t v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(bigFile, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kFileSize);
    std::filesystem::create_directory(manyDir);
    for (int i = 0; i < kEntries; ++i) std::ofstream(manyDir + "/entry-" + std::to_string(i));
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

// ---- the agent, driven as the host drives it ----

class Agent {
 public:
  Agent() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    // The host makes the pipes and may size them; 1 MiB (the default
    // ceiling of /proc/sys/fs/pipe-max-size) saves most of the switches
    // between writer and reader that 64 KiB pipes cost on an 89 MB line.
    for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char path[] = KORVEL_AGENT_PATH;
    char* argv[] = {path, nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) die("spawn agent");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    buffer_.reserve(std::size_t{96} << 20);
    readLine();  // hello
  }
  ~Agent() {
    ::close(in_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  pid_t pid() const { return pid_; }

  void send(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(in_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("write to agent");
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line, without its line feed; valid until the next call.
  std::string_view readLine() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    std::size_t scanned = 0;
    for (;;) {
      const void* nl = std::memchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned);
      if (nl != nullptr) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        consumed_ = at + 1;
        return std::string_view(buffer_.data(), at);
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
  // Reused across replies and never zero-filled, as a host's would be.
  std::vector<char, korvel::DefaultInitAllocator<char>> buffer_;
  std::size_t consumed_ = 0;
  std::uint64_t id_ = 1;
};

std::string request(std::uint64_t id, const std::string& method, const std::string& path) {
  return R"({"kind":"request","id":)" + std::to_string(id) + R"(,"operation":"fs","method":")" + method +
         R"(","path":")" + path + "\"";
}

// A result line is {"id":N,"kind":"result","value":...}: the writer sorts
// keys and writes compact JSON, so a client that knows this can take the
// Base64 text without a general JSON parse of 89 MB. The decoded bytes go
// to a ByteBuffer, whose large buffers come from the kept blocks of the
// client's own copy of the agent's core: like the read buffer, the decode
// buffer of the last reply is reused rather than faulted in afresh.
korvel::ByteBuffer agentReadFile(Agent& agent, const std::string& path) {
  const auto id = agent.nextId();
  agent.send(request(id, "readFile", path) + "}\n");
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
  agent.send(request(id, "writeFile", path) + R"(,"data":")");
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
  agent.send(request(id, "readdir", path) + "}\n");
  auto reply = boost::json::parse(agent.readLine());
  return reply.at("value").as_array().size();
}

// ---- sftp ----

void runSftp(const std::string& batch) {
  const std::string batchFile = fixture().root + "/batch";
  std::ofstream(batchFile) << batch << "\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string sftp = "sftp", b = "-b", file = batchFile, d = "-D", server = kSftpServer, q = "-q";
  char* argv[] = {sftp.data(), q.data(), b.data(), file.data(), d.data(), server.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sftp", &actions, nullptr, argv, environ) != 0) die("spawn sftp");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sftp batch failed: " + batch);
}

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

std::uint64_t statusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

double peakRssAboveIdleMB() {
  Agent agent;
  const auto idle = statusKiB(agent.pid(), "VmRSS:");
  agentReadFile(agent, fixture().bigFile);
  const auto peak = statusKiB(agent.pid(), "VmHWM:");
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
    std::printf("fs_vs_sftp: %s is missing (Debian package openssh-sftp-server); skipped\n", kSftpServer);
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
