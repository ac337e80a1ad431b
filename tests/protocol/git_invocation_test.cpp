// What a "git" request is allowed to be, and what git sees of it: the
// argument vector, the environment and the index file.
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

// The cases below expect this one message both for a bad "cwd" and for a bad "indexFile".
constexpr const char* kBadPath = "Choose an absolute path without control characters";
// Expected for "executable" and "httpAuthentication" whatever non-null value they carry, even
// false, an empty object or an empty string.
constexpr const char* kForbidden = "Remote credential and executable overrides are forbidden";

// members is JSON text; a "cwd" of "@" stands for the test repository.
boost::json::object membersFor(const std::string& text, const GitRepo& repo) {
  auto members = boost::json::parse(text).as_object();
  members["operation"] = "git";
  // if_contains gives null when "cwd" is absent, so the cases that leave it out stay without one.
  // A "cwd" that is not a string, such as 5, differs from "@" and is sent as it is.
  if (auto* cwd = members.if_contains("cwd"); cwd && *cwd == "@") *cwd = repo.path();
  return members;
}

// Several cases carry two faults at once, and the expected message shows which check comes first:
// the elements of "args" before "maxOutputBytes", that before "cwd", "cwd" and "indexFile" before
// the forbidden members, those before "stdoutFile", and "stdoutFile" before "stdin". Reordering
// the agent's checks therefore breaks this test even if each check still works.
TEST(GitInvocation, InvalidRequestsAreRefusedByTheFirstWrongMember) {
  GitRepo repo;
  AgentProcess agent;
  struct Case {
    std::string members;
    std::string message;
  };
  const Case cases[] = {
      {R"({"cwd":"@"})", "Invalid Git arguments"},
      {R"({"method":"stat","path":"/tmp","cwd":"@"})", "Invalid Git arguments"},  // "method" is not read
      {R"({"args":null,"cwd":"@"})", "Invalid Git arguments"},
      {R"({"args":"status","cwd":"@"})", "Invalid Git arguments"},
      {R"({"args":{},"cwd":"@"})", "Invalid Git arguments"},
      {R"({"args":["status",1],"cwd":"@"})", "Invalid Git argument"},
      {R"({"args":[null],"cwd":"@"})", "Invalid Git argument"},
      {R"({"args":[["status"]],"cwd":"@"})", "Invalid Git argument"},
      {R"({"args":["sta\u0000tus"],"cwd":"@"})", "Invalid Git argument"},
      {R"({"args":[7],"maxOutputBytes":1023})", "Invalid Git argument"},
      {R"({"args":[],"maxOutputBytes":1023})", "Invalid output limit"},
      {R"({"args":[],"maxOutputBytes":67108865,"cwd":"@"})", "Invalid output limit"},
      {R"({"args":[]})", "Missing string argument"},
      {R"({"args":[],"cwd":5})", "Missing string argument"},
      {R"({"args":[],"cwd":"relative","executable":"/usr/bin/git"})", kBadPath},
      {R"({"args":[],"cwd":"/tmp/a\nb"})", kBadPath},
      {R"({"args":[],"cwd":"@","indexFile":5})", "Missing string argument"},
      {R"({"args":[],"cwd":"@","indexFile":"index","httpAuthentication":{}})", kBadPath},
      {R"({"args":[],"cwd":"@","executable":false})", kForbidden},
      {R"({"args":[],"cwd":"@","httpAuthentication":{}})", kForbidden},
      {R"({"args":[],"cwd":"@","httpAuthentication":""})", kForbidden},
      {R"({"args":[],"cwd":"@","executable":"git","stdoutFile":999})", kForbidden},
      {R"({"args":[],"cwd":"@","stdoutFile":0,"stdin":"!"})", "Invalid output file"},
      {R"({"args":[],"cwd":"@","stdoutFile":999})", "Invalid output file"},
      {R"({"args":[],"cwd":"@","stdin":5})", "Missing string argument"},
      {R"({"args":[],"cwd":"@","stdin":"aGk"})", "Invalid base64 bytes"},
  };
  // The counter runs on past the loop, so the last call has an id of its own too. One agent serves
  // all the cases, so each refusal must leave it able to answer the next request.
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    auto reply = agent.call(id++, membersFor(c.members, repo));
    EXPECT_EQ(errorOf(reply), "EINVAL: " + c.message) << c.members;
  }

  // 4097 elements are refused before any of them is looked at, and before
  // the bad "cwd".
  boost::json::array tooMany(4096, "x");
  // The 4097th element is a number and "cwd" is relative, so a check of either made before the
  // count would answer with a different message.
  tooMany.push_back(1);
  auto reply = agent.call(id++, gitRequest("relative", tooMany));
  EXPECT_EQ(errorOf(reply), "EINVAL: Too many Git arguments");
}

// Printing 2000 bytes tells a limit in force from one that was ignored: 1e3 or "1024" taken as a
// limit would end in output-too-large, as the plain integer 1024 does. For the odd "stdoutFile"
// values, finding the bytes in the reply shows that they were not sent to a file.
TEST(GitInvocation, AcceptedMembersAndTheirFallbacks) {
  GitRepo repo;
  AgentProcess agent;
  // 2000 bytes: above the smallest limit, far below the default.
  const std::string print = "head -c 2000 /dev/zero";
  struct Case {
    std::string members;
    std::string outcome;  // "(result)" or the error
  };
  const Case cases[] = {
      {R"({})", "(result)"},
      {R"({"maxOutputBytes":null})", "(result)"},
      {R"({"maxOutputBytes":-1})", "(result)"},
      {R"({"maxOutputBytes":2048.5})", "(result)"},
      {R"({"maxOutputBytes":1e3})", "(result)"},
      {R"({"maxOutputBytes":"1024"})", "(result)"},
      {R"({"maxOutputBytes":67108864})", "(result)"},
      {R"({"maxOutputBytes":1024})", "output-too-large: Git output exceeded the size limit"},
      {R"({"executable":null,"httpAuthentication":null,"indexFile":null,"stdin":null})", "(result)"},
      {R"({"stdoutFile":"3"})", "(result)"},
      {R"({"stdoutFile":-1})", "(result)"},
      {R"({"stdoutFile":1.5})", "(result)"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    auto members = boost::json::parse(c.members).as_object();
    auto reply = agent.call(id++, gitRequest(repo.path(), shellArgs(print), members));
    ASSERT_EQ(errorOf(reply), c.outcome) << c.members;
    if (c.outcome == "(result)") {
      EXPECT_EQ(stdoutOf(reply), std::string(2000, '\0')) << c.members;
    }
  }

  boost::json::array most = shellArgs("true");
  // shellArgs gives three elements and resize adds 4093 times "x", which makes exactly the largest
  // count accepted. The shell's "true" ignores them.
  most.resize(4096, "x");
  EXPECT_EQ(errorOf(agent.call(id++, gitRequest(repo.path(), most))), "(result)");
}

TEST(GitInvocation, GitSeesTheFixedOptionsAheadOfTheArgumentsUnchanged) {
  GitRepo repo;
  AgentProcess agent;
  // printf reuses its format for each argument, so every argument appears in its own brackets: the
  // empty one as [], and "a b" unsplit. The later "-c" must come through as plain text rather than
  // as an option of git.
  auto reply = agent.call(1, gitRequest(repo.path(), shellArgs(R"(printf "[%s]")", {"a b", "", "é", "-c", "x\ty"})));
  EXPECT_EQ(stdoutOf(reply), "[a b][][é][-c][x\ty]");

  // git hands its -c options on to what it runs, in their order.
  reply = agent.call(2, gitRequest(repo.path(), shellArgs("printenv GIT_CONFIG_PARAMETERS")));
  // The first two entries are the agent's own options, and alias.t comes from shellArgs, so their
  // order shows that the fixed ones go first.
  EXPECT_EQ(stdoutOf(reply), "'color.ui'='false' 'core.quotepath'='false' 'alias.t'=''\\!'printenv GIT_CONFIG_PARAMETERS'\n");

  // No arguments at all: git prints its usage and fails, a normal result.
  reply = agent.call(3, gitRequest(repo.path(), {}));
  // An error reply has no "value" to look into, so the test stops here if one came.
  ASSERT_EQ(errorOf(reply), "(result)");
  EXPECT_EQ(reply.at("value").at("exitCode"), 1);
}

TEST(GitInvocation, EnvironmentIsInheritedWithTheFixedVariablesReplaced) {
  GitRepo repo;
  AgentProcess agent({.env = {{"LANG", "fr_FR.UTF-8"},
                              {"LC_ALL", "de_DE.UTF-8"},
                              {"PAGER", "less"},
                              {"GIT_EDITOR", "vim"},
                              {"GIT_TERMINAL_PROMPT", "1"},
                              {"GIT_INDEX_FILE", "/inherited/index"},
                              {"KORVEL_TEST_MARK", "kept as is"},
                              // Names that begin with a fixed one are other variables.
                              {"LANGUAGE", "fr"},
                              {"PAGER_X", "more"},
                              {"GIT_EDITOR_X", "ed"}}});
  struct Case {
    boost::json::object members;
    std::string indexFile;
  };
  const Case cases[] = {
      {{}, "/inherited/index"},
      {{{"indexFile", nullptr}}, "/inherited/index"},
      {{{"indexFile", "/some where/ïndex"}}, "/some where/ïndex"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    auto reply = agent.call(id++, gitRequest(repo.path(), shellArgs("env"), c.members));
    // A multimap keeps repeated names, so an inherited value left beside its replacement shows up
    // as a count of 2.
    std::multimap<std::string, std::string> env;
    std::string out = stdoutOf(reply);
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = out.substr(start, end - start);
      // Only the first "=" separates name from value, so a value may itself contain "=".
      auto eq = line.find('=');
      if (eq != std::string::npos) env.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    // Only these names are checked; whatever else git or the shell adds to the environment is
    // ignored.
    const std::map<std::string, std::string> expected{
        {"GIT_EDITOR", "true"}, {"GIT_PAGER", "cat"},          {"GIT_SEQUENCE_EDITOR", "true"},
        {"GIT_TERMINAL_PROMPT", "0"}, {"LANG", "C"},           {"LC_ALL", "C"},
        {"PAGER", "cat"},       {"GIT_INDEX_FILE", c.indexFile}, {"KORVEL_TEST_MARK", "kept as is"},
        {"LANGUAGE", "fr"},     {"PAGER_X", "more"},            {"GIT_EDITOR_X", "ed"},
    };
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(env.count(name), 1u) << name;
      auto it = env.find(name);
      if (it != env.end()) {
        EXPECT_EQ(it->second, value) << name;
      }
    }
  }
}

TEST(GitInvocation, IndexFileIsTheIndexGitUses) {
  GitRepo repo;
  TempDir elsewhere;
  writeTextFile(repo / "é.txt", "content\n");
  AgentProcess agent;
  // The index does not exist yet: "git add" has to create it at this path, outside the repository.
  boost::json::object withIndex{{"indexFile", elsewhere / "index"}};
  auto reply = agent.call(1, gitRequest(repo.path(), {"add", "é.txt"}, withIndex));
  ASSERT_EQ(errorOf(reply), "(result)");
  // A failing git is still a "result", so the exit code needs a check of its own.
  EXPECT_EQ(reply.at("value").at("exitCode"), 0) << stderrOf(reply);

  struct stat st;
  EXPECT_EQ(::stat((elsewhere / "index").c_str(), &st), 0);
  // Listed unquoted: core.quotepath=false leaves bytes above 0x7F alone.
  EXPECT_EQ(stdoutOf(agent.call(2, gitRequest(repo.path(), {"ls-files"}, withIndex))), "é.txt\n");
  // The repository's own index never saw the file.
  EXPECT_EQ(stdoutOf(agent.call(3, gitRequest(repo.path(), {"ls-files"}))), "");
}

}  // namespace
}  // namespace korvel::test
