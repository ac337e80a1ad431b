// The answer to a git run from what its supervisor observed: which failure
// or result wins when several things happened at once.
#include "git/run_outcome.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "core/wire/json_writer.hpp"

namespace korvel::git {
namespace {

// Wait statuses as both systems lay them out: the exit code in the second
// byte, or the signal in the low seven bits.
int exitedWith(int code) { return code << 8; }
int endedBy(int signal) { return signal; }

StreamDelivery bytes(const std::string& text) { return Result<ByteBuffer>(ByteBuffer(text.begin(), text.end())); }
StreamDelivery readError(int errnum) { return Result<ByteBuffer>(fail(fromSystemError(errnum))); }
const StreamDelivery kNoDelivery;

std::string describe(const Outcome& outcome) {
  if (!outcome) return outcome.error().code + ": " + outcome.error().message;
  return json::toString(*outcome);
}

TEST(GitRunOutcome, DecisionTable) {
  // The macros of some systems take only a variable.
  int exited = exitedWith(128), signalled = endedBy(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 128);
  ASSERT_TRUE(WIFSIGNALED(signalled) && WTERMSIG(signalled) == SIGTERM);
  const std::string result = R"({"exitCode":0,"stderr":"ZXJy","stdout":"b3V0"})";
  const std::string ioError = fromSystemError(EIO).code + ": " + fromSystemError(EIO).message;
  const std::string aborted = "aborted: Git operation was aborted";
  const std::string tooLarge = "output-too-large: Git output exceeded the size limit";
  struct Case {
    const char* name;
    int status;
    bool killed;
    bool overflow;
    StreamDelivery out;
    StreamDelivery err;
    std::string expected;
  };
  const Case cases[] = {
      {"exit 0", exitedWith(0), false, false, bytes("out"), bytes("err"), result},
      {"exit 128 is a result", exitedWith(128), false, false, bytes(""), bytes(""),
       R"({"exitCode":128,"stderr":"","stdout":""})"},
      {"a signal the agent did not send", endedBy(SIGTERM), false, false, bytes(""), bytes(""),
       R"({"exitCode":1,"stderr":"","stdout":""})"},
      {"cancelled", endedBy(SIGKILL), true, false, bytes("out"), bytes("err"), aborted},
      {"cancelled, but git had exited on its own", exitedWith(0), true, false, bytes("out"), bytes("err"), aborted},
      {"overflow, git exited before a poll saw it", exitedWith(0), false, true, bytes(""), bytes(""), tooLarge},
      {"overflow, killed for it", endedBy(SIGKILL), true, true, bytes(""), bytes(""), tooLarge},
      {"cancel and overflow together: overflow wins", endedBy(SIGKILL), true, true, bytes("out"), bytes("err"),
       tooLarge},
      {"standard output's reader failed", exitedWith(0), false, false, kNoDelivery, bytes("err"),
       "EINVAL: Output reader failed"},
      {"standard output's reader failed; standard error never looked at", exitedWith(0), true, true, kNoDelivery,
       kNoDelivery, "EINVAL: Output reader failed"},
      {"standard output unreadable, over a cancel and an overflow", endedBy(SIGKILL), true, true, readError(EIO),
       kNoDelivery, ioError},
      {"standard error's reader failed", exitedWith(0), false, false, bytes("out"), kNoDelivery,
       "EINVAL: Error reader failed"},
      {"standard error unreadable, over a cancel and an overflow", endedBy(SIGKILL), true, true, bytes("out"),
       readError(EIO), ioError},
  };
  for (const Case& c : cases) {
    RunObservation observed{.status = c.status, .killed = c.killed, .overflow = c.overflow,
                            .stdoutDelivery = c.out, .stderrDelivery = c.err};
    EXPECT_EQ(describe(decideRunOutcome(std::move(observed))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvel::git
