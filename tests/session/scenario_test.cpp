// korvel-session as a host meets it: runs that outlive a dropped
// connection, re-attaching, the ends of a session, and refusals.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "session_host.hpp"

namespace korvel::test {
namespace {

boost::json::object gitShell(const std::string& cwd, const std::string& command, bool progress = false) {
  boost::json::object members{{"operation", "git"},
                              {"cwd", cwd},
                              {"args", boost::json::array{"-c", "alias.t=!" + command, "t"}}};
  if (progress) members["progress"] = true;
  return members;
}

// A git run that says on its standard error that it has started and then
// runs for a minute: still running whatever the test does meanwhile.
boost::json::object aMinuteLongRun(const std::string& cwd) {
  return gitShell(cwd, "echo started >&2; sleep 60", true);
}

// A fresh session running aMinuteLongRun as request 1; false when the run
// never says it has started.
[[nodiscard]] bool startWithAMinuteLongRun(SessionHost& host, const TempDir& dir) {
  host.start();
  host.next();  // hello
  host.request(1, aMinuteLongRun(dir.path()));
  return host.next().has_value();
}

std::string stdoutOf(const boost::json::object& reply) {
  if (reply.at("kind") != "result") {
    ADD_FAILURE() << "not a result: " << boost::json::serialize(reply);
    return {};
  }
  return base64Decode(std::string(reply.at("value").at("stdout").as_string()));
}

void expectLost(const boost::json::object& line) {
  EXPECT_EQ(line.at("kind"), "error") << boost::json::serialize(line);
  EXPECT_EQ(line.at("code"), "session-lost");
  EXPECT_TRUE(line.at("message").is_string());
}

// A session that has ended leaves no agent, no daemon and no socket directory.
void expectNothingLeft(SessionHost& host, pid_t daemon, pid_t agent) {
  EXPECT_TRUE(awaitGone(agent));
  EXPECT_TRUE(awaitGone(daemon));
  EXPECT_FALSE(std::filesystem::exists(host.socketDirectory()));
}

// A connection of its own to the session's socket, as a relay's would be;
// -1 when it cannot connect.
int connectToDaemon(SessionHost& host) { return connectToSocketIn(host.socketDirectory()); }

TEST(Session, StartsWithTheSessionLineThenTheHello) {
  SessionHost host;
  auto first = host.start();
  EXPECT_EQ(first.at("kind"), "session");
  EXPECT_EQ(first.at("received"), 0);
  EXPECT_EQ(host.token().size(), 32u);
  auto hello = host.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("kind"), "hello");
  EXPECT_EQ(hello->at("temporary").as_string(), host.root());
  // The socket's name does not show the token.
  for (const auto& entry : std::filesystem::directory_iterator(host.socketDirectory()))
    EXPECT_EQ(entry.path().filename().string().find(host.token()), std::string::npos);
}

TEST(Session, GitRunSpanningADropAnswersOnTheNextAttach) {
  SessionHost host;
  TempDir dir;
  host.start();
  host.next();  // hello
  host.request(1, gitShell(dir.path(), "echo before >&2; sleep 1; echo done; true", true));
  auto progress = host.next();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->at("kind"), "progress");
  host.drop();

  auto session = host.attach();
  EXPECT_EQ(session.at("kind"), "session");
  EXPECT_EQ(session.at("session").as_string(), host.token());
  EXPECT_EQ(session.at("received"), 1);  // the run's request
  auto reply = host.replyFor(1);
  EXPECT_EQ(stdoutOf(reply), "done\n");
  EXPECT_EQ(host.received(), 3u);
}

TEST(Session, CancelSentAfterReattachingReachesTheRun) {
  SessionHost host;
  TempDir dir;
  ASSERT_TRUE(startWithAMinuteLongRun(host, dir));
  host.drop();
  host.attach();
  host.cancel(1);
  auto reply = host.replyFor(1);
  EXPECT_EQ(reply.at("kind"), "error");
  EXPECT_EQ(reply.at("code"), "aborted");
}

TEST(Session, AcknowledgedLinesAreNoLongerKept) {
  SessionHost host;
  host.start();
  host.next();
  for (std::uint64_t id = 1; id <= 20; ++id) host.request(id, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  for (int i = 0; i < 20; ++i) host.next();
  host.ack();
  // Its answer shows that the daemon has read the ack before it.
  host.request(21, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  host.replyFor(21);
  host.drop();
  // A host that counts fewer lines than it acknowledged cannot be served.
  auto relay = host.rawAttach(11);
  auto line = relay->readLine(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind(R"({"kind":"error","code":"session-lost","message":)", 0), 0u) << *line;
  EXPECT_EQ(relay->exitCode(), 1);
}

TEST(Session, ReplayStartsAfterTheCountTheHostGives) {
  SessionHost host;
  TempDir dir;
  writeTextFile(dir / "f", "content");
  host.start();
  host.next();
  for (std::uint64_t id = 1; id <= 20; ++id) host.request(id, {{"operation", "fs"}, {"method", "stat"}, {"path", dir / "f"}});
  std::vector<std::string> firstTime;
  for (int i = 0; i < 20; ++i) firstTime.push_back(*host.relay().readLine(std::chrono::seconds(30)));
  host.drop();
  // 11 lines kept: the hello and ten replies; the other ten come again.
  auto relay = host.rawAttach(11);
  auto session = relay->readLine(std::chrono::seconds(30));
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, R"({"kind":"session","session":")" + host.token() + R"(","received":20})");
  for (int i = 10; i < 20; ++i) {
    auto again = relay->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, firstTime[static_cast<std::size_t>(i)]);
  }
  EXPECT_FALSE(relay->readLine(std::chrono::milliseconds(200)));
}

TEST(Session, AckAndEndLinesAreTheSessionsAndNeverReachTheAgent) {
  SessionHost host;
  host.start();
  host.next();
  // The agent would end its loop at a line without an id.
  host.ack();
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
  auto [daemon, agent] = host.pids();
  host.end();
  EXPECT_FALSE(host.next());  // the relay's output ends
  EXPECT_EQ(host.relay().exitCode(), 0);
  expectNothingLeft(host, daemon, agent);
}

TEST(Session, AnEndThenADropStillEndsTheSession) {
  SessionHost host;
  host.start();
  host.next();
  auto [daemon, agent] = host.pids();
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  host.end();
  host.relay().closeInput();  // gone before the reply: nobody is waited for
  expectNothingLeft(host, daemon, agent);
}

// After its end line a host that closes its input still receives the
// answers, and its output ends only once the session is over.
TEST(Session, AHostThatEndsThenClosesItsInputGetsTheAnswersThenTheEnd) {
  SessionHost host;
  TempDir dir;
  ASSERT_TRUE(startWithAMinuteLongRun(host, dir));
  auto [daemon, agent] = host.pids();
  host.end();
  host.relay().closeInput();
  EXPECT_EQ(host.replyFor(1).at("code"), "aborted");
  EXPECT_FALSE(host.next());
  EXPECT_FALSE(std::filesystem::exists(host.socketDirectory())) << "the output ended before the session";
  EXPECT_EQ(host.relay().exitCode(), 0);
  expectNothingLeft(host, daemon, agent);
}

TEST(Session, TheLogSaysWhyEachAttachmentEnded) {
  TempDir dir;
  const std::string log = dir.path() + "/session.log";
  SessionHost host({{"KORVEL_SESSION_LOG", log}});
  host.start();
  host.next();
  auto [daemon, agent] = host.pids();
  host.drop();
  EXPECT_EQ(host.attach().at("kind"), "session");
  host.end();
  EXPECT_FALSE(host.next());
  expectNothingLeft(host, daemon, agent);
  const std::string text = readTextFile(log);
  const std::string by = "korvel-session daemon " + std::to_string(daemon) + ": ";
  for (const std::string line : {"the attachment ended: ", "the session ends: the host sent the end line",
                                 "the agent's output ended; the agent's end: exit status 0", "the session is over"})
    EXPECT_NE(text.find(by + line), std::string::npos) << line << " is missing from:\n" << text;
}

TEST(Session, AStoppedDaemonEndsTheSessionAndLeavesNothing) {
  SessionHost host;
  TempDir dir;
  ASSERT_TRUE(startWithAMinuteLongRun(host, dir));
  auto [daemon, agent] = host.pids();
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_FALSE(host.next());  // the relay's output ends
  expectNothingLeft(host, daemon, agent);
}

TEST(Session, EndingAnswersWhatIsRunning) {
  SessionHost host;
  TempDir dir;
  ASSERT_TRUE(startWithAMinuteLongRun(host, dir));
  auto ended = host.command({"end", host.token()});
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_EQ(host.replyFor(1).at("code"), "aborted");
  EXPECT_FALSE(host.next());
  EXPECT_EQ(host.relay().exitCode(), 0);
  auto again = host.command({"attach", host.token(), "0"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find(R"({"kind":"error","code":"session-lost","message":)"), std::string::npos) << again.out;
}

TEST(Session, TheEndOfTheRelaysInputIsADropNotAnEnd) {
  SessionHost host;
  host.start();
  host.next();
  host.relay().closeInput();
  EXPECT_EQ(host.relay().exitCode(), 0);
  EXPECT_EQ(host.attach().at("kind"), "session");
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
}

TEST(Session, AHalfWrittenLineAtADropIsThrownAway) {
  SessionHost host;
  host.start();
  host.next();
  host.sendRaw(R"({"kind":"request","id":5,"operation":"fs","method":"stat","pa)");
  // Give the daemon the half line before the drop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  host.drop();
  auto session = host.attach();
  EXPECT_EQ(session.at("received"), 0);
  // Joined to the half line, this would be no JSON and end the agent.
  host.request(6, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  auto reply = host.replyFor(6);
  EXPECT_EQ(reply.at("kind"), "result");
}

// Overflow of the replay store and the linger time running out, both while
// nobody is attached: the agent is told to end, cancels, answers and exits,
// so does the daemon, nothing is left, and a later attach hears so.
TEST(Session, WhileDetachedOverflowOrLingerLosesTheSession) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string command;  // a git run that starts by writing progress
  };
  const Case cases[] = {
      // A reply of about 2.7 MB arrives after the drop.
      {"overflow", {"--store", "1000000"}, "echo started >&2; sleep 0.5; head -c 2000000 /dev/zero; true"},
      {"linger", {"--linger", "1"}, "echo started >&2; sleep 60"},
  };
  for (const auto& c : cases) {
    SessionHost host;
    TempDir dir;
    host.start(c.options);
    host.next();
    auto [daemon, agent] = host.pids();
    host.request(1, gitShell(dir.path(), c.command, true));
    ASSERT_TRUE(host.next()) << c.what;  // it runs
    host.drop();
    EXPECT_TRUE(awaitGone(agent)) << c.what;
    EXPECT_TRUE(awaitGone(daemon)) << c.what;
    expectLost(host.attach());
    EXPECT_EQ(host.relay().exitCode(), 1) << c.what;
    EXPECT_FALSE(std::filesystem::exists(host.socketDirectory())) << c.what;
  }
}

TEST(Session, ALingerTimeOutOfRangeIsRefused) {
  for (const std::string value : {"2592001", "10000000000", "18446744073709551615", "18446744073709551616", "-1", "1e3", ""}) {
    SessionHost host;
    auto result = host.command({"new", "--agent", agentExecutable(), "--linger", value});
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_NE(result.err.find("--linger needs a whole number of seconds from 0 to 2592000 (30 days), not " + value),
              std::string::npos)
        << value << ": " << result.err;
    EXPECT_EQ(result.out, "") << value;
    EXPECT_FALSE(std::filesystem::exists(host.socketDirectory())) << value;
  }
  // The longest one is taken, and the session lives.
  SessionHost host;
  EXPECT_EQ(host.start({"--linger", "2592000"}).at("kind"), "session");
  host.next();
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
}

TEST(Session, ALingerOfZeroEndsAtTheFirstDropNotBefore) {
  SessionHost host;
  TempDir dir;
  EXPECT_EQ(host.start({"--linger", "0"}).at("kind"), "session");
  ASSERT_TRUE(host.next());  // the hello
  host.request(1, aMinuteLongRun(dir.path()));
  ASSERT_TRUE(host.next());  // it runs
  auto [daemon, agent] = host.pids();
  host.drop();
  EXPECT_TRUE(awaitGone(agent));
  EXPECT_TRUE(awaitGone(daemon));
  expectLost(host.attach());
  EXPECT_EQ(host.relay().exitCode(), 1);
  EXPECT_FALSE(std::filesystem::exists(host.socketDirectory()));
}

// An attach that counts more agent lines than the agent wrote cannot be
// served: the session ends, as session-lost says, and leaves nothing running.
TEST(Session, AnAttachCountingTooManyLinesEndsTheSession) {
  SessionHost host;
  TempDir dir;
  ASSERT_TRUE(startWithAMinuteLongRun(host, dir));
  auto [daemon, agent] = host.pids();
  auto result = host.command({"attach", host.token(), "99"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, R"({"kind":"error","code":"session-lost","message":"The host counts 99 agent lines; the agent wrote 2"})" "\n");
  EXPECT_FALSE(host.next());  // the attached relay's output ends
  expectNothingLeft(host, daemon, agent);
  EXPECT_EQ(host.command({"list"}).out, "");
}

TEST(Session, OverTheBoundWhileAttachedDeliveredLinesMakeRoom) {
  SessionHost host;
  TempDir dir;
  host.start({"--store", "1000000"});
  host.next();
  // Three replies of 1.3 MB each, more than the store holds, and no ack.
  for (std::uint64_t id = 1; id <= 3; ++id)
    host.request(id, gitShell(dir.path(), "head -c 1000000 /dev/zero; true"));
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(stdoutOf(host.replyFor(id)).size(), 1000000u);
  host.request(4, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(4).at("kind"), "result");
}

TEST(Session, AWrongTokenIsRefused) {
  SessionHost host;
  host.start();
  host.next();
  for (const std::string token : {"00000000000000000000000000000000", "not-a-token", ""}) {
    auto result = host.command({"attach", token, "0"});
    EXPECT_EQ(result.status, 1) << token;
    EXPECT_EQ(result.out.rfind(R"({"kind":"error","code":"session-lost","message":)", 0), 0u) << result.out;
  }
  // At the right socket, the daemon checks the token itself.
  int fd = connectToDaemon(host);
  ASSERT_GE(fd, 0);
  std::string wrong = host.token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::string request = "attach " + wrong + " 0\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind(R"({"kind":"error","code":"session-lost")", 0), 0u);
  // The attached host noticed nothing.
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
}

TEST(Session, AConnectionThatSaysNothingIsClosed) {
  SessionHost host;
  host.start();
  host.next();
  // Connected, but no request line: the daemon waits some seconds for it,
  // then closes the connection (and does not spin while it waits).
  int fd = connectToDaemon(host);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120 * 1000), 1) << "the daemon kept a silent connection open";
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
}

TEST(Session, ASocketDirectoryThatIsNotOursAloneIsRefused) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& dir, const std::string& elsewhere)> make;  // false: cannot here
    const char* says;
  };
  const Case cases[] = {
      {"mode 0755", [](const std::string& d, const std::string&) { return ::mkdir(d.c_str(), 0700) == 0 && ::chmod(d.c_str(), 0755) == 0; },
       "its mode is 0755, not 0700"},
      {"mode 0701", [](const std::string& d, const std::string&) { return ::mkdir(d.c_str(), 0700) == 0 && ::chmod(d.c_str(), 0701) == 0; },
       "its mode is 0701, not 0700"},
      {"a link to a good directory",
       [](const std::string& d, const std::string& e) { return ::mkdir(e.c_str(), 0700) == 0 && ::symlink(e.c_str(), d.c_str()) == 0; },
       "it is a symbolic link"},
      {"a file", [](const std::string& d, const std::string&) { writeTextFile(d, ""); return true; }, "it is not a directory"},
      // Only root can give a directory away; elsewhere this case is skipped.
      {"another owner",
       [](const std::string& d, const std::string&) { return ::mkdir(d.c_str(), 0700) == 0 && ::chown(d.c_str(), 4242, 4242) == 0; },
       "it is owned by uid 4242"},
  };
  for (const auto& c : cases) {
    SessionHost host;
    const std::string dir = host.socketDirectory();
    if (!c.make(dir, host.root() + "/elsewhere")) {
      std::cout << "[ not run ] " << c.what << ": cannot be made by uid " << ::getuid() << "\n";
      continue;
    }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"new", "--agent", agentExecutable()}, {"attach", std::string(32, 'a'), "0"}, {"list"}}) {
      auto result = host.command(arguments);
      EXPECT_EQ(result.status, 1) << c.what << ": " << arguments[0];
      EXPECT_NE(result.err.find("refusing to use the socket directory " + dir + ": " + c.says), std::string::npos)
          << c.what << ": " << result.err;
      EXPECT_EQ(result.out.find("\"session\""), std::string::npos) << c.what;
    }
  }
}

TEST(Session, ANewAttachReplacesAnOlderOneStillConnected) {
  SessionHost host;
  host.start();
  host.next();
  // Two attaches at once besides the first: whichever the daemon takes last
  // holds the session, and every other relay is let go.
  auto a = host.rawAttach(1);
  auto b = host.rawAttach(1);
  std::vector<AgentProcess*> relays{&host.relay(), a.get(), b.get()};
  std::vector<std::string> firsts;
  for (int i = 1; i < 3; ++i) {
    auto line = relays[static_cast<std::size_t>(i)]->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    firsts.push_back(*line);
  }
  for (auto& line : firsts) EXPECT_EQ(line, R"({"kind":"session","session":")" + host.token() + R"(","received":0})");
  // The first relay is let go for sure; of the racing two, one.
  EXPECT_EQ(host.relay().exitCode(), 0);
  int ended = 0;
  AgentProcess* holder = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    for (AgentProcess* r : {a.get(), b.get()}) {
      if (r->wait(std::chrono::milliseconds(10))) ++ended;
      else holder = r;
    }
  }
  ASSERT_EQ(ended, 1);
  ASSERT_NE(holder, nullptr);
  holder->send(R"({"kind":"request","id":1,"operation":"fs","method":"stat","path":"/"})" "\n");
  auto reply = holder->readLine(std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("id":1,"kind":"result")"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace korvel::test
