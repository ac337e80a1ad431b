#include "agent_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/wire/base64.hpp"
#include "probes.hpp"

extern char** environ;

namespace korvel::test {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn cannot set resource limits, the user or (portably) a new
// session: fork, set them, exec.
// Between fork and exec the child makes only async-signal-safe calls.
int spawnLimited(const std::string& exe, char** argv, char** envp, int in, int out, int err,
                 const std::vector<std::pair<int, rlim_t>>& limits, std::optional<uid_t> user, bool newSession,
                 pid_t& pid) {
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // A pipe end that already is the standard descriptor it is meant to
    // become (the tests' own stdin closed, say) keeps its close-on-exec
    // through dup2, so the flag is cleared instead.
    const int moves[3][2] = {{in, 0}, {out, 1}, {err, 2}};
    for (const auto& [from, to] : moves) {
      const int done = from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to);
      if (done < 0) ::_exit(126);
    }
    for (const auto& [resource, value] : limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(126);
    }
    if (newSession && ::setsid() < 0) ::_exit(126);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(*user)) != 0 || ::setuid(*user) != 0))
      ::_exit(126);
    ::execve(exe.c_str(), argv, envp);
    ::_exit(127);
  }
  return 0;
}

}  // namespace

std::string agentExecutable() {
  const char* chosen = std::getenv("KORVEL_TEST_AGENT");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(KORVEL_AGENT_PATH);
}

int timeScale() {
  const char* text = std::getenv("KORVEL_TEST_TIME_SCALE");
  const int scale = text != nullptr ? std::atoi(text) : 1;
  return std::max(scale, 1);
}

bool isSystemErrorMessage(std::string_view message, int errnum) {
  const std::string suffix = " (os error " + std::to_string(errnum) + ")";
  if (agentExecutable() == KORVEL_AGENT_PATH) return message == std::strerror(errnum) + suffix;
  return message.size() > suffix.size() && message.ends_with(suffix);
}

AgentProcess::AgentProcess(AgentOptions options) : inputPatience_(options.inputPatience * timeScale()) {
  int in[2], out[2], err[2];
  if (!openPipe(in) || !openPipe(out) || !openPipe(err))
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [key, value] : options.env) {
    if (value)
      env[key] = *value;
    else
      env.erase(key);
  }
  std::vector<std::string> envStrings;
  for (auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.nonBlockingStreams) {
    ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  std::string exe = options.executable;
  std::vector<std::string> words;
  if (!options.shellPrelude.empty()) {
    // sh -c 'PRELUDE; exec "$0" "$@"' AGENT ARGS...: the agent keeps the pid.
    words = {"/bin/sh", "-c", options.shellPrelude + "\nexec \"$0\" \"$@\"", exe};
    exe = "/bin/sh";
  } else {
    words = {exe};
  }
  for (auto& a : options.arguments) words.push_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = options.limits.empty() && !options.user && !options.newSession
               ? posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data())
               : spawnLimited(exe, argv.data(), envp.data(), in[0], out[1], err[1], options.limits, options.user,
                              options.newSession, pid_);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // The test's end alone: the agent's end is another open file description.
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

AgentProcess::~AgentProcess() {
  closeFd(in_);
  if (!status_ && pid_ > 0) {
    // An agent that does not end with its input is stopped the way a host
    // stops it, so that it ends its git runs' process groups too; only one
    // that does not end then is killed outright.
    if (!wait(std::chrono::seconds(10))) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);
      if (!wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
      }
    }
  }
  closeFd(out_);
  closeFd(err_);
}

void AgentProcess::send(const std::string& bytes) {
  auto lastTaken = std::chrono::steady_clock::now();
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      lastTaken = std::chrono::steady_clock::now();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the agent stopped reading; tests look at what it answered
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastTaken + inputPatience_ -
                                                                   std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the agent took none of its input for " << inputPatience_.count() << " ms; "
                    << bytes.size() - off << " of " << bytes.size() << " bytes unsent";
      return;
    }
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void AgentProcess::sendJson(const boost::json::value& message) { send(boost::json::serialize(message) + "\n"); }

void AgentProcess::request(std::uint64_t id, boost::json::object members) {
  members["kind"] = "request";
  members["id"] = id;
  sendJson(members);
}

void AgentProcess::cancel(std::uint64_t id) { sendJson(boost::json::object{{"kind", "cancel"}, {"id", id}}); }

void AgentProcess::closeInput() { closeFd(in_); }
void AgentProcess::closeOutput() { closeFd(out_); }

bool AgentProcess::awaitOutput(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool AgentProcess::fillOutput(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!awaitOutput(deadline)) return false;
    char buf[1 << 16];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    outBuffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string AgentProcess::readBytes(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes = outBuffer_.substr(0, count);
  outBuffer_.erase(0, bytes.size());
  scanned_ = 0;
  while (bytes.size() < count && awaitOutput(deadline)) {
    char buf[1 << 16];
    ssize_t n = ::read(out_, buf, std::min(sizeof buf, count - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::size_t AgentProcess::bytesInPipe() const {
  int n = 0;
  return out_ >= 0 && ::ioctl(out_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool AgentProcess::outputPending(std::chrono::milliseconds timeout) {
  return !outBuffer_.empty() || awaitOutput(std::chrono::steady_clock::now() + timeout);
}

std::optional<std::string> AgentProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Resume the search where the last one ended: a line of many megabytes
    // arrives in thousands of pieces.
    auto nl = outBuffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = outBuffer_.size();
    if (!fillOutput(deadline)) return std::nullopt;
  }
}

boost::json::value AgentProcess::readJson(std::chrono::milliseconds timeout) {
  auto line = readLine(timeout);
  if (!line) {
    ADD_FAILURE() << "no output line from the agent";
    return nullptr;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(*line, ec);
  if (ec) ADD_FAILURE() << "output line is not JSON: " << line->substr(0, 200);
  return v;
}

const boost::json::value& AgentProcess::hello() {
  if (!hello_) hello_ = readJson();
  return *hello_;
}

boost::json::object AgentProcess::call(std::uint64_t id, boost::json::object members) {
  hello();
  request(id, std::move(members));
  return replyFor(id);
}

boost::json::object AgentProcess::replyFor(std::uint64_t id, std::vector<boost::json::object>* progress,
                                           std::chrono::milliseconds timeout) {
  hello();
  auto isReply = [&](const boost::json::object& o) {
    auto kind = o.if_contains("kind");
    return o.if_contains("id") && o.at("id").to_number<std::uint64_t>() == id && kind &&
           (kind->as_string() == "result" || kind->as_string() == "error");
  };
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (isReply(*it)) {
      auto reply = std::move(*it);
      pending_.erase(it);
      return reply;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = readLine(left);
    if (!line) break;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "bad output line: " << line->substr(0, 200);
      continue;
    }
    auto& o = v.as_object();
    if (isReply(o)) return o;
    if (progress && o.at("kind").as_string() == "progress" && o.at("id").to_number<std::uint64_t>() == id)
      progress->push_back(o);
    else
      pending_.push_back(o);
  }
  ADD_FAILURE() << "no reply for request " << id;
  return {};
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int AgentProcess::exitCode(std::chrono::milliseconds timeout) {
  auto st = wait(timeout);
  if (!st) return -2;
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

std::string AgentProcess::stderrText() {
  std::string text;
  char buf[4096];
  int flags = ::fcntl(err_, F_GETFL);
  ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/korvel-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  char resolved[PATH_MAX];
  if (::realpath(pattern, resolved) == nullptr) throw std::runtime_error("realpath failed");
  path_ = resolved;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

bool takesNonUtf8Names(const std::string& dir) {
  const std::string probe = dir + "/\xff-probe";
  if (::mkdir(probe.c_str(), 0700) != 0) return false;
  ::rmdir(probe.c_str());
  return true;
}

void writeTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64Encode(const std::string& bytes) {
  return base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string base64Decode(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) {
    ADD_FAILURE() << "not canonical Base64: " << text.substr(0, 100);
    return {};
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace korvel::test
