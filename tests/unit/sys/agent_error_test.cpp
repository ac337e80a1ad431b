#include "core/sys/agent_error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(AgentError, SystemErrorsMapToTheirNamesOrEio) {
  struct Case {
    int errnum;
    std::string code;
  };
  const Case cases[] = {
      {EPERM, "EPERM"},     {ENOENT, "ENOENT"},   {EACCES, "EACCES"},       {EEXIST, "EEXIST"},
      {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},   {ELOOP, "ELOOP"},         {ENOTEMPTY, "ENOTEMPTY"},
      {ENOSPC, "EIO"},      {EBADF, "EIO"},       {EXDEV, "EIO"},           {EINVAL, "EIO"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromSystemError(c.errnum).code, c.code) << c.errnum;
}

TEST(AgentError, MessageIsTheSystemDescriptionWithTheNumber) {
  EXPECT_EQ(fromSystemError(ENOENT).message, "No such file or directory (os error 2)");
  EXPECT_EQ(fromSystemError(ENOSPC).message, std::string(std::strerror(ENOSPC)) + " (os error 28)");
  // A number the system does not know keeps the text it gives for that.
  EXPECT_EQ(fromSystemError(9999).message, std::string(std::strerror(9999)) + " (os error 9999)");
  EXPECT_EQ(invalidArgument("Closed file handle"), (AgentError{"Closed file handle", "EINVAL"}));
  EXPECT_EQ(ioError("failed to write whole buffer"), (AgentError{"failed to write whole buffer", "EIO"}));
}

}  // namespace
}  // namespace korvel
