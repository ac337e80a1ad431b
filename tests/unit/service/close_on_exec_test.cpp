// Every descriptor the agent opens is close-on-exec from the moment it
// exists. A git spawn also closes what it does not name, which would hide
// a lost flag from any test that looks at git; so the flag is checked here,
// on the descriptors themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent_process.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/sys/sequence_counter.hpp"
#include "core/sys/unique_fd.hpp"
#include "fs/file_io.hpp"
#include "fs/fs_methods.hpp"
#include "fs/tree_removal.hpp"
#include "git/invocation.hpp"
#include "platform/platform.hpp"

namespace korvel {
namespace {

bool closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The descriptors open in this process now.
std::set<int> openDescriptors() {
  std::set<int> open;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  return open;
}

class CloseOnExec : public ::testing::Test {
 protected:
  void SetUp() override { test::writeTextFile(dir / "file", "content"); }
  test::TempDir dir;
};

TEST_F(CloseOnExec, FileOpens) {
  auto plain = fs::openFile((dir / "file").c_str(), O_RDONLY);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(closeOnExec(plain->get()));
  auto untilStop = fs::openFileUntilStop((dir / "file").c_str(), O_RDWR);
  ASSERT_TRUE(untilStop);
  EXPECT_TRUE(closeOnExec(untilStop->get()));
}

// What "open" registers, and git's duplicate of it for "stdoutFile".
TEST_F(CloseOnExec, HandlesAndTheirDuplicateForGit) {
  FileHandleTable handles;
  SequenceCounter sequence;
  auto id = fs::open(Request{{"write", true}}, dir / "file", handles, sequence);
  ASSERT_TRUE(id);
  const std::uint64_t handle = id->as<std::uint64_t>();
  EXPECT_EQ(handles.withDescriptor(handle, closeOnExec), std::optional<bool>(true));

  CancelFlag cancel;
  Request request{{"cwd", "/"}, {"args", boost::json::array{}}, {"stdoutFile", handle}};
  auto invocation = git::prepareGitInvocation(request, handles, cancel);
  ASSERT_TRUE(invocation) << invocation.error().message;
  ASSERT_TRUE(invocation->stdoutFile);
  EXPECT_TRUE(closeOnExec(invocation->stdoutFile.get()));
}

TEST_F(CloseOnExec, Pipes) {
  UniqueFd readEnd, writeEnd;
  ASSERT_EQ(platform::openPipe(readEnd, writeEnd), 0);
  EXPECT_TRUE(closeOnExec(readEnd.get()));
  EXPECT_TRUE(closeOnExec(writeEnd.get()));
}

// Whatever the removal walk holds open while it stands in an emptied
// directory, deep in the tree.
TEST_F(CloseOnExec, TheRemovalWalk) {
  ASSERT_EQ(::mkdir((dir / "top").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "top/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "top/a/b").c_str(), 0755), 0);
  test::writeTextFile(dir / "top/a/b/f", "");
  UniqueFd top(::open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  const std::set<int> before = openDescriptors();
  int visits = 0;
  const auto inEmptied = [&](int emptiedFd) {
    ++visits;
    EXPECT_TRUE(closeOnExec(emptiedFd));
    for (int fd : openDescriptors()) {
      if (!before.contains(fd)) {
        EXPECT_TRUE(closeOnExec(fd)) << fd;
      }
    }
  };
  EXPECT_EQ(fs::removeTreeContents(top.get(), inEmptied), 0);
  EXPECT_EQ(visits, 2);
}

}  // namespace
}  // namespace korvel
