// The two cancel checks around the decoding of "stdin": one before it, so a
// cancelled request decodes nothing, and one after it, so a cancel that came
// while a large input was decoded still keeps git from starting.
#include "git/invocation.hpp"

#include <gtest/gtest.h>

#include "core/sys/cancel_flag.hpp"
#include "core/sys/file_handle_table.hpp"

namespace korvel::git {
namespace {

Request gitRequest(boost::json::value stdinMember) {
  Request request{{"kind", "request"}, {"id", 1}, {"operation", "git"}, {"cwd", "/"}, {"args", {"status"}}};
  request["stdin"] = std::move(stdinMember);
  return request;
}

std::string errorOf(const Result<GitInvocation>& invocation) {
  return invocation ? "(invocation)" : invocation.error().code + ": " + invocation.error().message;
}

TEST(GitInvocationCancel, ACancelBeforeTheInputStopsTheRunBeforeDecoding) {
  FileHandleTable handles;
  CancelFlag cancel;
  cancel.set();
  int decodes = 0;
  const InputReader counting = [&](const Request& request) {
    ++decodes;
    return readStdinArgument(request);
  };
  // Not Base64 at all: decoding it would answer EINVAL instead.
  EXPECT_EQ(errorOf(prepareGitInvocation(gitRequest("not base64!"), handles, cancel, counting)),
            "aborted: Git operation was aborted");
  EXPECT_EQ(decodes, 0);
}

TEST(GitInvocationCancel, ACancelWhileTheInputIsDecodedStopsTheRun) {
  FileHandleTable handles;
  CancelFlag cancel;
  const InputReader cancelledMeanwhile = [&](const Request& request) {
    auto input = readStdinArgument(request);
    cancel.set();
    return input;
  };
  EXPECT_EQ(errorOf(prepareGitInvocation(gitRequest("aGk="), handles, cancel, cancelledMeanwhile)),
            "aborted: Git operation was aborted");

  // Without a cancel the same request is a run with that input.
  CancelFlag notSet;
  auto invocation = prepareGitInvocation(gitRequest("aGk="), handles, notSet);
  ASSERT_EQ(errorOf(invocation), "(invocation)");
  EXPECT_EQ(std::string(invocation->stdinBytes.begin(), invocation->stdinBytes.end()), "hi");
}

}  // namespace
}  // namespace korvel::git
