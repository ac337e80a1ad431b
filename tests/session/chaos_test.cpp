// Many mixed requests through a session whose host side is killed at random
// moments and re-attaches each time: in the host's view every request is
// answered exactly once, and no line is lost or doubled either way.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "session_host.hpp"

namespace korvel::test {
namespace {

constexpr std::uint64_t kRequests = 20000;
constexpr int kKills = 100;
constexpr int kWindow = 64;
// Gives 49 such runs: ids 400, 800 and so on up to 19600. They do not overlap, because each is
// cancelled 100 requests later, so at most one of the 64 places in the window is held by a
// sleeping run.
constexpr std::uint64_t kLongRunEvery = 400;    // a run that only a cancel ends
constexpr std::uint64_t kCancelAfter = 100;     // requests later
constexpr std::uint64_t kAckEvery = 1000;       // agent lines

// Kept for git runs alone. File requests have no entry, and take() merely asks that their reply is
// a result.
struct Expected {
  std::string stdoutText;   // of a git run
  std::string progress;     // all of its progress chunks together
  bool aborted = false;
};

TEST(SessionChaos, EveryRequestIsAnsweredOnceAcrossRandomDrops) {
  const unsigned seed = std::getenv("KORVEL_CHAOS_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("KORVEL_CHAOS_SEED")))
                                                          : std::random_device{}();
  std::cout << "seed " << seed << " (KORVEL_CHAOS_SEED repeats a run)\n";
  std::mt19937 random(seed);

  TempDir dir;
  writeTextFile(dir / "small", std::string(3000, 's'));
  std::filesystem::create_directory(dir / "sub");
  writeTextFile(dir / "sub/a", "a");

  SessionHost host;
  ASSERT_EQ(host.start().at("kind"), "session");
  // Taken once, before the first drop: the same two processes must have survived all the kills and
  // be gone at the end.
  auto [daemon, agent] = host.pids();

  // The request counts at which the host side is killed.
  std::set<std::uint64_t> killAt;
  // The set ignores a number drawn twice, so the loop goes on until there are 100 different ones.
  while (killAt.size() < static_cast<std::size_t>(kKills))
    killAt.insert(std::uniform_int_distribution<std::uint64_t>(1, kRequests - 1)(random));

  std::map<std::uint64_t, Expected> expected;
  std::map<std::uint64_t, std::string> progress;
  std::map<std::uint64_t, std::uint64_t> cancelAt;  // request count -> id
  std::set<std::uint64_t> answered;
  std::uint64_t sent = 0, inFlight = 0, agentLines = 0, progressLines = 0, hellos = 0, kills = 0, halfLines = 0,
                gitRuns = 0, cancels = 0, nextAck = kAckEvery;

  // Besides building the line, this records what its reply must be and when to cancel it, and
  // draws from the generator. Call it once per id, in order, or a given seed no longer repeats the
  // run.
  auto makeRequest = [&](std::uint64_t id) {
    boost::json::object r{{"kind", "request"}, {"id", id}};
    // Id 400 is cancelled once request 500 has been sent. Id 20000 is left out because request
    // 20100 would never come, and its run would have nothing to end it.
    if (id % kLongRunEvery == 0 && id + kCancelAfter <= kRequests) {
      r["operation"] = "git";
      r["cwd"] = dir.path();
      r["args"] = boost::json::array{"-c", "alias.t=!printf started >&2; sleep 60", "t"};
      r["progress"] = true;
      expected[id] = {"", "started", true};
      cancelAt[id + kCancelAfter] = id;
      return r;
    }
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
      case 0: {
        const std::string number = std::to_string(id);
        const std::string out = std::string("o").append(number);
        r["operation"] = "git";
        r["cwd"] = dir.path();
        // The id is part of both outputs: request 17 writes "p17" as progress and "o17" as output,
        // so text delivered to the wrong request is noticed.
        std::string alias = "alias.t=!printf p";
        alias.append(number).append(" >&2; printf ").append(out);
        r["args"] = boost::json::array{"-c", alias, "t"};
        r["progress"] = true;
        expected[id] = {out, std::string("p").append(number), false};
        ++gitRuns;
        break;
      }
      case 1:
      case 2:
        r["operation"] = "fs";
        r["method"] = "readFile";
        r["path"] = dir / "small";
        break;
      case 3:
        r["operation"] = "fs";
        r["method"] = "readdir";
        r["path"] = dir.path();
        break;
      default:
        r["operation"] = "fs";
        r["method"] = id % 2 ? "lstat" : "stat";
        r["path"] = dir / "sub/a";
    }
    return r;
  };

  auto dropAndReattach = [&](std::optional<std::string> halfLine) {
    if (halfLine) {
      // The caller sends the same line in full after re-attaching, so the half must not reach the
      // agent as part of a line.
      host.sendRaw(halfLine->substr(0, halfLine->size() / 2));
      ++halfLines;
    }
    host.drop();
    ++kills;
    auto session = host.attach();
    ASSERT_EQ(session.at("kind"), "session") << boost::json::serialize(session);
    // The session reports how many host lines have arrived, which cannot be more than were sent.
    ASSERT_LE(session.at("received").to_number<std::uint64_t>(), host.sent());
  };

  // Checks one agent line and counts it, so that the total can be compared with the host's own
  // count at the end.
  auto take = [&](const boost::json::object& line) {
    ++agentLines;
    const auto& kind = line.at("kind").as_string();
    if (kind == "hello") {
      ++hellos;
      return;
    }
    const auto id = line.at("id").to_number<std::uint64_t>();
    if (kind == "progress") {
      ++progressLines;
      // A reply closes its request: progress after it would mean that lines were reordered or
      // repeated.
      ASSERT_FALSE(answered.count(id)) << "progress after the reply of " << id;
      progress[id] += base64Decode(std::string(line.at("value").as_string()));
      return;
    }
    ASSERT_TRUE(answered.insert(id).second) << "request " << id << " answered twice";
    --inFlight;
    auto e = expected.find(id);
    if (e == expected.end()) {
      ASSERT_EQ(kind, "result") << boost::json::serialize(line);
      return;
    }
    if (e->second.aborted) {
      // The cancel may come before the run has written anything.
      ASSERT_TRUE(e->second.progress.starts_with(progress[id])) << "progress of " << id << ": " << progress[id];
      ASSERT_EQ(kind, "error") << "request " << id << " was not cancelled: " << boost::json::serialize(line).substr(0, 200);
      ASSERT_EQ(line.at("code"), "aborted") << boost::json::serialize(line);
    } else {
      // Chunks are compared joined together, as their borders are not fixed. A lost, doubled or
      // swapped chunk still changes the text.
      ASSERT_EQ(progress[id], e->second.progress) << "progress of " << id;
      ASSERT_EQ(kind, "result") << boost::json::serialize(line);
      ASSERT_EQ(base64Decode(std::string(line.at("value").at("stdout").as_string())), e->second.stdoutText);
    }
  };

  // Each round fills the window and then takes a single line, so sending and receiving stay
  // interleaved and the kills fall between unread replies.
  while (answered.size() < kRequests) {
    while (sent < kRequests && inFlight < kWindow) {
      const std::uint64_t id = ++sent;
      // Serialized before a possible drop, so that the half line and the full one are the same
      // text and makeRequest() runs once.
      const std::string line = boost::json::serialize(makeRequest(id));
      if (killAt.count(id)) {
        // Half of the kills come while the host is writing a line.
        dropAndReattach(random() % 2 ? std::optional<std::string>(line) : std::nullopt);
        if (HasFatalFailure()) return;
      }
      host.sendLine(line);
      ++inFlight;
      // The request to be cancelled was sent 100 requests earlier, possibly over a connection that
      // has since been dropped.
      if (auto c = cancelAt.find(id); c != cancelAt.end()) {
        host.cancel(c->second);
        ++cancels;
      }
    }
    auto line = host.next(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no line after " << answered.size() << " answers";
    take(*line);
    if (HasFatalFailure()) return;
    if (host.received() >= nextAck) {
      host.ack();
      nextAck += kAckEvery;
    }
  }

  EXPECT_EQ(hellos, 1u);
  EXPECT_EQ(host.received(), agentLines);
  // One hello, one reply for each request and the progress lines. A line replayed twice after a
  // re-attach, or one left out, would upset this sum.
  EXPECT_EQ(agentLines, 1 + kRequests + progressLines);
  host.end();
  EXPECT_FALSE(host.next(std::chrono::seconds(60)));  // nothing more, then the end
  EXPECT_TRUE(awaitGone(agent));
  EXPECT_TRUE(awaitGone(daemon));
  EXPECT_FALSE(std::filesystem::exists(host.socketDirectory()));
  std::cout << "requests " << kRequests << ", git runs " << gitRuns + cancels << " (" << cancels
            << " of them cancelled), agent lines " << agentLines << " (" << progressLines << " progress), host lines "
            << host.sent() << ", kills " << kills << " (" << halfLines << " in the middle of a line)\n";
}

}  // namespace
}  // namespace korvel::test
