// Start-up and the hello line, as the host sees them.
#include <gtest/gtest.h>

#include <regex>

#include "agent_process.hpp"
#include "platform/platform.hpp"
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
  // An unset TMPDIR means the per-user directory the system gives the
  // user, where it has one, else /tmp.
  const std::string perUser = platform::perUserTemporaryDirectory().value_or("/tmp");
  for (const auto& c : {Case{"", ""}, Case{std::nullopt, perUser}}) {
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

// Asked by hand, the agent answers before any other step: with HOME unset
// and its standard input left open, the answer comes on standard output
// with status 0, and no hello line. An answer it cannot write is status 1.
TEST(Startup, VersionAndHelpAnswerOnTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string pattern;  // the whole of standard output
  };
  const Case cases[] = {
      {{"--version"}, R"(korvel-remote-helper [0-9]+\.[0-9]+\.[0-9]+ \(protocol 2\)\n)"},
      {{"--version", "--help", "-x"}, R"(korvel-remote-helper [0-9]+\.[0-9]+\.[0-9]+ \(protocol 2\)\n)"},
      {{"--help"}, R"(Usage: korvel-remote-helper\n[\s\S]*docs/protocol\.md[\s\S]*\n)"},
  };
  for (const auto& c : cases) {
    AgentProcess agent({.env = {{"HOME", std::nullopt}}, .arguments = c.arguments});
    EXPECT_EQ(agent.exitCode(), 0) << c.arguments[0];
    std::string out;
    while (auto line = agent.readLine(std::chrono::milliseconds(200))) out += *line + "\n";
    EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern, std::regex::ECMAScript))) << out;
    EXPECT_EQ(out.find(R"({"home")"), std::string::npos);
    EXPECT_EQ(agent.stderrText(), "");
  }
  AgentProcess closed({.executable = "/bin/sh", .arguments = {"-c", "exec " + agentExecutable() + " --version >&-"}});
  EXPECT_EQ(closed.exitCode(), 1);
}

}  // namespace
}  // namespace korvel::test
