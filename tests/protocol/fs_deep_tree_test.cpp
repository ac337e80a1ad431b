// A recursive "rm" of a tree far deeper than the agent's open-file limit
// (and deep enough to have overflowed a worker's stack with one frame per
// level) removes it whole, leaves the agent serving, and still removes the
// links inside rather than what they point to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/sys/unique_fd.hpp"
#include "fs_fixture.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

constexpr int kDepth = 20000;
// Levels that hold a file besides the next directory.
constexpr int kFileEvery = 2500;

// The chain top/d/d/.../d, kDepth levels below top. Paths that deep exceed
// PATH_MAX, so it is built (and cleaned up) relative to descriptors.
void buildChain(const std::string& top, const std::string& outside) {
  UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd) << top;
  for (int level = 1; level <= kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd.get(), "d", 0700), 0) << "level " << level;
    fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd) << "level " << level;
    if (level % kFileEvery == 0) {
      UniqueFd file(::openat(fd.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(file) << "level " << level;
    }
  }
  // At the bottom, links out of the tree: to a directory and to a file.
  ASSERT_EQ(::symlinkat(outside.c_str(), fd.get(), "out"), 0);
  ASSERT_EQ(::symlinkat((outside + "/keep").c_str(), fd.get(), "keep"), 0);
}

// Whatever of the chain is left, removed without the agent: down by "d",
// then up by "..", holding two descriptors at most.
void removeChain(const std::string& top) {
  UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  int depth = 0;
  for (;;) {
    UniqueFd child(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) break;
    fd = std::move(child);
    ++depth;
  }
  for (; depth >= 0; --depth) {
    for (const char* name : {"f", "out", "keep"}) ::unlinkat(fd.get(), name, 0);
    if (depth == 0) break;
    fd.reset(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    ::unlinkat(fd.get(), "d", AT_REMOVEDIR);
  }
  fd.reset();
  ::rmdir(top.c_str());
}

TEST(DeepTree, RecursiveRmRemovesTwentyThousandLevelsUnderAnOpenFileLimitOf256) {
  TempDir dir;
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  writeTextFile(outside + "/keep", "keep");
  const std::string top = dir / "deep";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  struct Cleanup {
    std::string top;
    ~Cleanup() { removeChain(top); }
  } cleanup{top};
  buildChain(top, outside);
  if (::testing::Test::HasFatalFailure()) return;

  AgentOptions options;
  options.shellPrelude = "ulimit -n 256";
  AgentProcess agent(options);
  agent.hello();
  const int before = descriptorCount(agent.pid());

  auto reply = agent.call(1, fsRequest("rm", {{"path", top}, {"recursive", true}}));
  EXPECT_TRUE(isNullResult(reply));
  EXPECT_FALSE(exists(top));
  EXPECT_EQ(readTextFile(outside + "/keep"), "keep");
  EXPECT_EQ(descriptorCount(agent.pid()), before) << "the removal left a descriptor open";

  // The agent lived through it and goes on serving.
  EXPECT_TRUE(isNullResult(agent.call(2, fsRequest("mkdir", {{"path", dir / "after"}}))));
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
