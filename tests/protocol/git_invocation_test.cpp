// What a "git" request is allowed to be, and what git sees of it: the
// argument vector, the environment and the index file.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

namespace korvel::testing {
namespace {

constexpr const char* kBadPath = "Choose an absolute path without control characters";
constexpr const char* kForbidden = "Remote credential and executable overrides are forbidden";

// members is JSON text; a "cwd" of "@" stands for the test repository.
boost::json::object membersFor(const std::string& text, const GitRepo& repo) {
  auto members = boost::json::parse(text).as_object();
  members["operation"] = "git";
  if (auto* cwd = members.if_contains("cwd"); cwd && *cwd == "@") *cwd = repo.path();
  return members;
}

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
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    auto reply = agent.call(id++, membersFor(c.members, repo));
    EXPECT_EQ(errorOf(reply), "EINVAL: " + c.message) << c.members;
  }

  // 4097 elements are refused before any of them is looked at, and before
  // the bad "cwd".
  boost::json::array tooMany(4096, "x");
  tooMany.push_back(1);
  auto reply = agent.call(id++, gitRequest("relative", tooMany));
  EXPECT_EQ(errorOf(reply), "EINVAL: Too many Git arguments");
}

}  // namespace
}  // namespace korvel::testing
