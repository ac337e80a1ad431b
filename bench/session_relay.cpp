// What korvel-session costs a host, side by side with the bare agent in one
// run (rounds alternate which goes first, so drift of the machine hits both):
//   - "readFile" of 64 MiB, request to the whole reply line at the host;
//   - 100,000 "lstat" with 120 in flight, first request to last reply;
//   - re-attach: from starting `korvel-session attach` after a drop to the
//     first replayed line.
// The host acknowledges as a host should: after each 64 MiB reply and every
// 10,000 lstat replies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/host.hpp"

namespace {

using namespace korvel::bench;

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr int kLstats = 100000;
constexpr int kInFlight = 120;
constexpr int kRounds = 5;
constexpr int kReads = 3;  // per round and side
constexpr int kReattaches = 20;

std::string sessionProgram() {
  std::string agent = KORVEL_AGENT_PATH;
  return agent.substr(0, agent.rfind('/') + 1) + "korvel-session";
}

// One host's view: the agent's lines, counted, through a relay or not.
struct Host {
  std::unique_ptr<Agent> agent;
  bool session = false;
  std::string token;
  std::uint64_t received = 1;  // the hello
  std::uint64_t nextId = 1;

  std::string_view line() {
    ++received;
    return agent->readLine();
  }
  void ack() {
    if (session) agent->send(R"({"kind":"ack","received":)" + std::to_string(received) + "}\n");
  }
};

Host bare() { return Host{std::make_unique<Agent>(KORVEL_AGENT_PATH), false, {}}; }

Host throughSession() {
  Host h{std::make_unique<Agent>(sessionProgram(), std::vector<std::string>{"new", "--agent", KORVEL_AGENT_PATH}, 2),
         true, {}};
  h.token = std::string(boost::json::parse(h.agent->firstLine()).at("session").as_string());
  return h;
}

double readFileMs(Host& h, const std::string& path) {
  auto start = Clock::now();
  h.agent->send(fsRequest(h.nextId++, "readFile", path) + "}\n");
  std::string_view reply = h.line();
  double ms = millisecondsSince(start);
  if (reply.size() < kFileSize) die("short readFile reply");
  h.ack();
  return ms;
}

double lstatsMs(Host& h, const std::string& path) {
  auto start = Clock::now();
  int sent = 0, answered = 0;
  std::string batch;
  for (; sent < kInFlight; ++sent) batch += fsRequest(h.nextId++, "lstat", path) + "}\n";
  h.agent->send(batch);
  while (answered < kLstats) {
    h.line();
    ++answered;
    if (sent < kLstats) {
      h.agent->send(fsRequest(h.nextId++, "lstat", path) + "}\n");
      ++sent;
    }
    if (answered % 10000 == 0) h.ack();
  }
  return millisecondsSince(start);
}

// A reply the host never saw whole: the relay dies with it in the pipe.
double reattachMs(Host& h, const std::string& path) {
  h.agent->send(fsRequest(h.nextId++, "lstat", path) + "}\n");
  h.agent->readLine();  // there, but not counted: the drop takes it
  ::kill(h.agent->pid(), SIGKILL);
  h.agent->finish();
  auto start = Clock::now();
  h.agent = std::make_unique<Agent>(sessionProgram(),
                                    std::vector<std::string>{"attach", h.token, std::to_string(h.received)}, 1);
  if (h.agent->firstLine().find("\"kind\":\"session\"") == std::string::npos) die("re-attach: " + h.agent->firstLine());
  h.line();
  return millisecondsSince(start);
}

void end(Host& h) {
  if (h.session) h.agent->send("{\"kind\":\"end\"}\n");
  h.agent->finish();
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void row(const char* what, const std::vector<double>& bareMs, const std::vector<double>& sessionMs,
         const std::vector<double>& ratios) {
  auto range = [](const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f-%.1f (%.1f)", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()), median(v));
    return std::string(text);
  };
  std::printf("| %s | %s ms | %s ms | %.3f-%.3f (%.3f) |\n", what, range(bareMs).c_str(), range(sessionMs).c_str(),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              median(ratios));
}

}  // namespace

int main() {
  TempDir dir("korvel-bench-session");
  const std::string big = dir.path() + "/big";
  auto data = randomBytes(kFileSize);
  writeFile(big, data.data(), kFileSize);

  Host a = bare();
  Host s = throughSession();
  std::vector<double> readBare, readSession, readRatio, lstatBare, lstatSession, lstatRatio;
  for (int round = 0; round < kRounds; ++round) {
    Host* order[2] = {&a, &s};
    if (round % 2) std::swap(order[0], order[1]);
    std::vector<double> reads[2], lstats[2];
    for (Host* h : order) {
      auto& r = reads[h->session];
      for (int i = 0; i < kReads; ++i) r.push_back(readFileMs(*h, big));
      lstats[h->session].push_back(lstatsMs(*h, big));
    }
    for (int side = 0; side < 2; ++side) {
      (side ? readSession : readBare).insert((side ? readSession : readBare).end(), reads[side].begin(), reads[side].end());
      (side ? lstatSession : lstatBare).push_back(lstats[side][0]);
    }
    readRatio.push_back(median(reads[1]) / median(reads[0]));
    lstatRatio.push_back(lstats[1][0] / lstats[0][0]);
  }
  std::vector<double> reattach;
  for (int i = 0; i < kReattaches; ++i) reattach.push_back(reattachMs(s, big));
  end(a);
  end(s);

  std::printf("| measure | bare agent | through korvel-session | ratio per round |\n|---|---|---|---|\n");
  row("\"readFile\" 64 MiB", readBare, readSession, readRatio);
  row("100,000 \"lstat\", 120 in flight", lstatBare, lstatSession, lstatRatio);
  std::printf("re-attach to the first replayed line: median %.1f ms, max %.1f ms (%d drops)\n", median(reattach),
              *std::max_element(reattach.begin(), reattach.end()), kReattaches);
  return 0;
}
