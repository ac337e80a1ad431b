#include "host.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/platform.hpp"
#include "support/system.hpp"

extern char** environ;

namespace korvel::bench {

void die(const std::string& what) {
  if (errno == 0)
    std::fprintf(stderr, "bench: %s\n", what.c_str());
  else
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

pid_t spawnWithPipes(const char* program, std::vector<std::string> argv, const std::string& cwd, UniqueFd& in,
                     UniqueFd& out, UniqueFd& err, char** env) {
  UniqueFd childIn, childOut, childErr;
  if (platform::openPipe(childIn, in) || platform::openPipe(out, childOut) || platform::openPipe(err, childErr))
    die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, childErr.get(), 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program, &actions, nullptr, args.data(), env != nullptr ? env : environ) != 0)
    die(std::string("spawn ") + program);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TempDir::TempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ByteBuffer randomBytes(std::size_t n, std::uint64_t seed) {
  ByteBuffer data(n);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = random();
    std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return data;
}

void writeFile(const std::string& path, const void* data, std::size_t n) {
  std::ofstream file(path, std::ios::binary);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!file) die("write " + path);
}

Repository::Repository(int files) : dir_("korvel-git-bench") {
  for (int i = 0; i < files; ++i) {
    const std::string sub = dir_.path() + "/d" + std::to_string(i % 32);
    std::filesystem::create_directories(sub);
    const std::string text = "file " + std::to_string(i) + "\n";
    writeFile(sub + "/f" + std::to_string(i), text.data(), text.size());
  }
  const std::string init = "cd " + dir_.path() +
                           " && git init -q . && git add -A && git -c user.name=b -c user.email=b@example.com "
                           "commit -q --allow-empty -m first";
  if (std::system(init.c_str()) != 0) die("git init");
}

namespace {
std::string agentOfThisRun() {
  const char* other = std::getenv("KORVEL_BENCH_AGENT");
  return other != nullptr ? other : KORVEL_AGENT_PATH;
}

// How a child whose output ended has ended, waiting a few seconds for it.
std::string howItEnded(pid_t pid) {
  for (int tries = 0; tries < 50; ++tries) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) return "it cannot be waited for";
    if (done == pid && WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (done == pid && WIFSIGNALED(status)) return std::string("it was killed by ") + ::strsignal(WTERMSIG(status));
    ::usleep(100000);
  }
  return "it is still running";
}

}  // namespace

Agent::Agent() : Agent(agentOfThisRun()) {}

Agent::Agent(std::string path) : Agent(std::move(path), {}, 1) {}

Agent::Agent(std::string path, const std::vector<std::string>& arguments, int lines)
    : name_(path.substr(path.rfind('/') + 1)) {
  UniqueFd childIn, childOut;
  if (platform::openPipe(childIn, in_) != 0 || platform::openPipe(out_, childOut) != 0) die("pipe");
  // The host makes the pipes and may size them; 1 MiB (the default ceiling
  // of /proc/sys/fs/pipe-max-size) saves most of the switches between
  // writer and reader that 64 KiB pipes cost on an 89 MB line.
  platform::enlargePipeBuffer(in_.get(), 1 << 20);
  platform::enlargePipeBuffer(out_.get(), 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) die("spawn agent");
  posix_spawn_file_actions_destroy(&actions);
  buffer_.reserve(std::size_t{96} << 20);
  for (int i = 0; i < lines; ++i) {
    std::string_view line = readLine();  // the hello, for the agent itself
    if (i == 0) firstLine_ = line;
  }
}

Agent::~Agent() { finish(); }

bool Agent::finish() {
  if (pid_ < 0) return true;
  in_.reset();
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string_view Agent::readLine() {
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
    ssize_t n = ::read(out_.get(), buffer_.data() + old, kRead);
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      errno = 0;
      die("the output of " + name_ + " (pid " + std::to_string(pid_) + ") ended; " + howItEnded(pid_));
    }
    if (n < 0) die("read from " + name_);
  }
}

std::string fsRequest(std::uint64_t id, std::string_view method, std::string_view path) {
  std::string line = R"({"kind":"request","id":)" + std::to_string(id) + R"(,"operation":"fs","method":")";
  line.append(method).append(R"(","path":")").append(path).append("\"");
  return line;
}

void runSftp(const std::string& dir, const std::string& batch) {
  const std::string batchFile = dir + "/sftp-batch";
  writeFile(batchFile, (batch + "\n").data(), batch.size() + 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string sftp = "sftp", q = "-q", b = "-b", file = batchFile, d = "-D", server = kSftpServer;
  char* argv[] = {sftp.data(), q.data(), b.data(), file.data(), d.data(), server.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sftp", &actions, nullptr, argv, environ) != 0) die("spawn sftp");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sftp batch failed: " + batch);
}

}  // namespace korvel::bench
