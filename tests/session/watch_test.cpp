// A watch lives in the agent, so it outlives a dropped connection under
// korvel-session: its events made while detached are replayed like any line.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent_process.hpp"
#include "session_host.hpp"

namespace korvel::test {
namespace {

// Reads the watch's events until every one of expected was among their
// paths, or its reply comes first (a failure).
void gather(SessionHost& host, std::set<std::string> expected) {
  while (!expected.empty()) {
    auto line = host.next(std::chrono::seconds(60) * timeScale());
    ASSERT_TRUE(line) << "no event from the watch";
    ASSERT_EQ(line->at("kind"), "change") << boost::json::serialize(*line);
    EXPECT_FALSE(line->at("overflow").as_bool());
    for (const auto& path : line->at("changes").as_array()) expected.erase(std::string(path.as_string()));
  }
}

TEST(SessionWatch, AWatchSpanningADropReportsWhatChangedMeanwhile) {
  SessionHost host;
  TempDir dir;
  host.start();
  host.next();  // hello
  host.request(1, {{"operation", "fs"}, {"method", "watch"}, {"path", dir.path()}, {"recursive", true}});
  auto first = host.next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->at("kind"), "change");  // the watch is in place
  writeTextFile(dir / "before", "x");
  gather(host, {"before"});
  host.drop();
  writeTextFile(dir / "while-detached", "x");
  auto session = host.attach();
  EXPECT_EQ(session.at("kind"), "session");
  gather(host, {"while-detached"});
  writeTextFile(dir / "after", "x");
  gather(host, {"after"});
  host.cancel(1);
  auto reply = host.replyFor(1);
  EXPECT_EQ(reply.at("code"), "aborted");
}

}  // namespace
}  // namespace korvel::test
