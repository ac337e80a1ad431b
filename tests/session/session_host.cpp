#include "session_host.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probes.hpp"

namespace korvel::test {
namespace {

std::optional<boost::json::object> parseObject(const std::string& line) {
  boost::system::error_code ec;
  auto value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line.substr(0, 200);
    return std::nullopt;
  }
  return value.as_object();
}

}  // namespace

std::string sessionExecutable() {
  const char* chosen = std::getenv("KORVEL_TEST_SESSION");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(KORVEL_SESSION_PATH);
}

SessionHost::SessionHost(std::map<std::string, std::optional<std::string>> env) : env_(std::move(env)) {
  env_.emplace("TMPDIR", root_.path());
  env_.emplace("XDG_RUNTIME_DIR", std::nullopt);
}

SessionHost::~SessionHost() {
  // Every session of this host's own socket directory is ended, however it
  // was started (a second start, a "new" command, a start whose session
  // line never came), so that no daemon outlives the test. The relay goes
  // between the end and the wait: an ending daemon still owes an attached
  // host its output. A daemon that does not answer, or has not ended within
  // the bound, is killed by its pid; its agent then ends with its input.
  struct Listed {
    pid_t pid;
    bool answering;
  };
  std::vector<Listed> processes;
  std::istringstream listed(command({"list"}).out);
  for (std::string line; std::getline(listed, line);) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    const auto& session = value.as_object();
    const auto* token = session.if_contains("session");
    if (token && token->is_string()) command({"end", std::string(token->get_string())});
    for (const char* key : {"daemon", "agent"})
      if (const auto* pid = session.if_contains(key); pid && pid->is_int64() && pid->get_int64() > 0)
        processes.push_back({static_cast<pid_t>(pid->get_int64()), token != nullptr});
  }
  if (relay_) drop();
  for (const Listed& p : processes) {
    if (p.answering && awaitGone(p.pid, std::chrono::seconds(30))) continue;
    // Still the session's process, not a later one under a reused pid.
    auto info = processInfo(p.pid);
    if (info && !info->zombie && info->name.starts_with("korvel-")) ::kill(p.pid, SIGKILL);
  }
}

std::string SessionHost::socketDirectory() const { return root_.path() + "/korvel-" + std::to_string(::getuid()); }

boost::json::object SessionHost::readSessionLine() {
  auto line = relay_->readLine(std::chrono::seconds(30) * timeScale());
  if (!line) {
    ADD_FAILURE() << "no session line; stderr: " << relay_->stderrText();
    return {};
  }
  auto object = parseObject(*line);
  return object ? *object : boost::json::object{};
}

boost::json::object SessionHost::start(std::vector<std::string> options, std::vector<std::pair<int, rlim_t>> limits) {
  std::vector<std::string> arguments{"new", "--agent", agentExecutable()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  AgentOptions process{env_, sessionExecutable(), arguments};
  process.limits = std::move(limits);
  relay_ = std::make_unique<AgentProcess>(std::move(process));
  auto line = readSessionLine();
  if (auto* session = line.if_contains("session")) token_ = std::string(session->as_string());
  return line;
}

void SessionHost::drop() {
  ::kill(relay_->pid(), SIGKILL);
  relay_->wait(std::chrono::seconds(30));
  relay_.reset();
}

std::unique_ptr<AgentProcess> SessionHost::rawAttach(std::uint64_t received) {
  return std::make_unique<AgentProcess>(
      AgentOptions{env_, sessionExecutable(), {"attach", token_, std::to_string(received)}});
}

boost::json::object SessionHost::attach() {
  relay_ = rawAttach(received_);
  auto line = readSessionLine();
  if (line.if_contains("kind") && line.at("kind") == "session") {
    auto given = line.at("received").to_number<std::uint64_t>();
    EXPECT_LE(given, sent_.size());
    for (std::size_t i = given; i < sent_.size(); ++i) relay_->send(sent_[i] + "\n");
  }
  return line;
}

void SessionHost::sendLine(const std::string& line) {
  sent_.push_back(line);
  relay_->send(line + "\n");
}

void SessionHost::request(std::uint64_t id, boost::json::object members) {
  members["kind"] = "request";
  members["id"] = id;
  sendLine(boost::json::serialize(members));
}

void SessionHost::cancel(std::uint64_t id) {
  sendLine(boost::json::serialize(boost::json::object{{"kind", "cancel"}, {"id", id}}));
}

void SessionHost::ack() { relay_->send(R"({"kind":"ack","received":)" + std::to_string(received_) + "}\n"); }
void SessionHost::end() { relay_->send("{\"kind\":\"end\"}\n"); }
void SessionHost::sendRaw(const std::string& bytes) { relay_->send(bytes); }

std::optional<boost::json::object> SessionHost::next(std::chrono::milliseconds timeout) {
  auto line = relay_->readLine(timeout * timeScale());
  if (!line) return std::nullopt;
  ++received_;
  return parseObject(*line);
}

boost::json::object SessionHost::replyFor(std::uint64_t id, std::vector<boost::json::object>* progress) {
  auto isReplyOf = [id](const boost::json::object& o) {
    return o.contains("id") && o.at("id").to_number<std::uint64_t>() == id &&
           (o.at("kind") == "result" || o.at("kind") == "error");
  };
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (isReplyOf(*it)) {
      auto reply = *it;
      pending_.erase(it);
      return reply;
    }
  }
  for (;;) {
    auto line = next();
    if (!line) {
      ADD_FAILURE() << "no reply for request " << id;
      return {};
    }
    if (isReplyOf(*line)) return *line;
    if (progress && line->at("kind") == "progress" && line->at("id").to_number<std::uint64_t>() == id)
      progress->push_back(*line);
    else
      pending_.push_back(*line);
  }
}

CommandResult SessionHost::command(const std::vector<std::string>& arguments) {
  AgentProcess process(AgentOptions{env_, sessionExecutable(), arguments});
  process.closeInput();
  CommandResult result;
  while (auto line = process.readLine(std::chrono::seconds(30) * timeScale())) result.out += *line + "\n";
  result.status = process.exitCode(std::chrono::seconds(30) * timeScale());
  result.err = process.stderrText();
  return result;
}

std::pair<pid_t, pid_t> SessionHost::pids() {
  auto listed = command({"list"});
  boost::system::error_code ec;
  auto value = boost::json::parse(listed.out, ec);
  // No pid at all rather than -1, which kill(2) takes for every process
  // the test may signal: the test ends on the exception.
  if (ec || !value.is_object()) throw std::runtime_error("list printed: " + listed.out + listed.err);
  return {value.at("daemon").to_number<pid_t>(), value.at("agent").to_number<pid_t>()};
}

double parseCpuTime(const std::string& text) {
  double seconds = 0, field = 0, scale = 0;  // scale: of the next fraction digit, 0 before the point
  bool any = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      any = true;
      if (scale > 0) {
        field += (c - '0') * scale;
        scale /= 10;
      } else {
        field = field * 10 + (c - '0');
      }
    } else if (c == '.') {
      scale = 0.1;
    } else if (c == ':') {
      seconds = (seconds + field) * 60;
      field = 0;
    } else if (c == '-') {
      seconds = field * 24;
      field = 0;
    } else if (c != ' ' && c != '\n') {
      return -1;
    }
  }
  return any ? seconds + field : -1;
}

double cpuSeconds(pid_t pid) {
  std::string text;
  if (FILE* p = ::popen(("ps -o time= -p " + std::to_string(pid)).c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
    ::pclose(p);
  }
  return parseCpuTime(text);
}

bool processGone(pid_t pid) {
  auto info = processInfo(pid);
  return !info || info->zombie;
}

bool awaitGone(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound * timeScale();
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int connectToSocketIn(const std::string& directory) {
  std::string socket;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) socket = entry.path();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace korvel::test
