// How a relay's standard streams are served: pipes and sockets are handed to
// the daemon, which must never wait on them and must leave them as it found
// them; anything else (a file here) is copied by the relay.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "session_host.hpp"

namespace korvel::test {
namespace {

std::map<std::string, std::optional<std::string>> environmentOf(const SessionHost& host) {
  return {{"TMPDIR", host.root()}, {"XDG_RUNTIME_DIR", std::nullopt}};
}

std::vector<std::string> linesOf(const std::string& path, std::size_t count) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * timeScale();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines.clear();
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  return lines;
}

const boost::json::object statOfRoot{{"kind", "request"}, {"id", 1}, {"operation", "fs"}, {"method", "stat"}, {"path", "/"}};

TEST(SessionStreams, AHostThatStopsReadingHoldsUpNoOtherClient) {
  SessionHost host;
  TempDir dir;
  std::string content(8 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  writeTextFile(dir / "big", content);
  host.start();
  host.next();
  // Its reply fills the host's pipe many times over, and the host reads none of it.
  host.request(1, {{"operation", "fs"}, {"method", "readFile"}, {"path", dir / "big"}});
  ASSERT_TRUE(host.relay().outputPending());
  auto listed = host.command({"list"});
  EXPECT_NE(listed.out.find("\"attached\":true"), std::string::npos) << listed.out << listed.err;
  auto reply = host.replyFor(1);
  EXPECT_EQ(base64Decode(std::string(reply.at("value").as_string())), content);
}

TEST(SessionStreams, AHostThatClosesItsOutputIsLetGoWithoutAWrite) {
  SessionHost host;
  host.start();
  host.next();
  // Nothing is being written to the host: only a watch of the handed output
  // for its hang-up notices that it is gone.
  host.relay().closeOutput();
  EXPECT_EQ(host.relay().exitCode(std::chrono::seconds(30)), 0) << "the daemon kept the closed output";
  auto listed = host.command({"list"});
  EXPECT_NE(listed.out.find("\"attached\":false"), std::string::npos) << listed.out << listed.err;
  EXPECT_EQ(host.attach().at("kind"), "session");
}

TEST(SessionStreams, TheHostsStreamsKeepTheirFlagsAfterTheRelay) {
  SessionHost host;
  host.start();
  host.next();
  host.drop();
  // What runs after the relay on the same open files, as in
  // `{ korvel-session attach ...; more; } | host`, finds them as they were.
  AgentProcess shell(AgentOptions{
      environmentOf(host),
      "/bin/sh",
      {"-c",
       R"("$0" attach "$1" 1; python3 -c 'import os; print(os.get_blocking(0), os.get_blocking(1))')",
       sessionExecutable(), host.token()}});
  auto session = shell.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->rfind(R"({"kind":"session")", 0), 0u) << *session;
  // A reply shows the daemon holds the streams: it has made them non-blocking.
  shell.send(boost::json::serialize(statOfRoot) + "\n");
  auto reply = shell.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("id":1,"kind":"result")"), std::string::npos) << *reply;
  shell.closeInput();  // a drop: the relay exits, the shell goes on
  auto flags = shell.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(flags) << shell.stderrText();
  EXPECT_EQ(*flags, "True True");
  EXPECT_EQ(shell.exitCode(), 0);
}

// The CPU time as procps (Linux) and BSD ps (macOS) print it: a BSD
// fraction is no more seconds.
TEST(SessionStreams, PsCpuTimesReadAsSeconds) {
  const std::pair<const char*, double> cases[] = {
      {"00:00:00\n", 0},        {"00:00:03\n", 3},     {"01:02:03\n", 3723}, {"1-02:03:04\n", 93784},
      {"  0:00.01\n", 0.01},    {"  0:03.25\n", 3.25}, {"12:01.50\n", 721.5}, {"", -1},
      {"ps: no such process", -1},
  };
  for (const auto& [text, seconds] : cases) EXPECT_NEAR(parseCpuTime(text), seconds, 1e-9) << text;
}

TEST(SessionStreams, ARelayWhoseOutputIsAFileCopiesAndWaitsForItsInput) {
  SessionHost host;
  TempDir dir;
  host.start();
  host.next();
  host.drop();
  const std::string out = dir / "out";
  // Its input non-blocking, as a host may leave a terminal.
  AgentOptions options{environmentOf(host), sessionExecutable(), {"attach", host.token(), "1"}, "exec >'" + out + "'"};
  options.nonBlockingStreams = true;
  AgentProcess relay(options);
  ASSERT_EQ(linesOf(out, 1).size(), 1u) << relay.stderrText();
  // Idle for a while: a relay that retried its empty input at once would
  // have burnt most of that time on a core.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double used = cpuSeconds(relay.pid());
  ASSERT_GE(used, 0) << "ps cannot tell the relay's CPU time";
  EXPECT_LT(used, 1) << "the relay spun on its empty input";
  relay.send(boost::json::serialize(statOfRoot) + "\n");
  auto lines = linesOf(out, 2);
  ASSERT_EQ(lines.size(), 2u) << relay.stderrText();
  EXPECT_EQ(lines[0], R"({"kind":"session","session":")" + host.token() + R"(","received":0})");
  EXPECT_NE(lines[1].find(R"("id":1,"kind":"result")"), std::string::npos) << lines[1];
  relay.closeInput();
  EXPECT_EQ(relay.exitCode(), 0);
  // The session took the request: a host attaching now need not send it again.
  auto again = host.command({"attach", host.token(), "2"});
  EXPECT_EQ(again.out.rfind(R"({"kind":"session","session":")" + host.token() + R"(","received":1})", 0), 0u) << again.out;
}

}  // namespace
}  // namespace korvel::test
