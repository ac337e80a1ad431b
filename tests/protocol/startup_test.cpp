// Start-up and the hello line, as the host sees them.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

// The whole line is compared as text, so this pins the key order, the absence of spaces and the
// trailing slashes of both paths: "/home/tester/" must not come back as "/home/tester".
TEST(Startup, HelloLineCarriesHomeAndTemporaryVerbatim) {
  AgentProcess agent({.env = {{"HOME", "/home/tester/"}, {"TMPDIR", "/var/tmp/x/"}}});
  auto line = agent.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"home":"/home/tester/","kind":"hello","protocol":2,"temporary":"/var/tmp/x/"})");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST(Startup, TemporaryDirectoryFallsBack) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  // An unset TMPDIR means the per-user directory of confstr, where the
  // system has one, else /tmp.
  for (const auto& c : {Case{"", ""}, Case{std::nullopt, defaultTemporaryDirectory()}}) {
    // An empty TMPDIR counts as set and is reported as an empty string; a nullopt leaves the
    // variable unset and brings in the fallback.
    AgentProcess agent({.env = {{"HOME", "/"}, {"TMPDIR", c.tmpdir}}});
    auto hello = agent.readJson();
    EXPECT_EQ(hello.at("temporary").as_string(), c.expected);
    EXPECT_EQ(hello.at("home").as_string(), "/");
  }
}

TEST(Startup, UnusableHomeExitsWithStatusOne) {
  // Unset, empty, relative, and absolute but with the byte 0xff, which cannot occur in UTF-8.
  for (std::optional<std::string> home : {std::optional<std::string>{}, std::optional<std::string>{""},
                                          std::optional<std::string>{"relative/home"},
                                          std::optional<std::string>{"/bad\xff"}}) {
    AgentProcess agent({.env = {{"HOME", home}}});
    EXPECT_EQ(agent.exitCode(), 1);
    EXPECT_EQ(agent.stderrText(), "An absolute HOME is required\n");
    // A refused start must not have written a hello before exiting.
    EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(200)));
  }
}

}  // namespace
}  // namespace korvel::test
