// The tree walk climbs back through "..". These tests change the tree at the
// moment a directory has been emptied, before the climb, and check that the
// walk never acts on a directory outside the tree: not when the emptied
// directory was moved out of it, not when the directories still to come were
// swapped for links.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/sys/unique_fd.hpp"
#include "fs/tree_removal.hpp"
#include "names.hpp"

namespace korvel::fs {
namespace {

namespace sfs = std::filesystem;
using test::numbered;

constexpr int kEach = 10;

void writeFile(const sfs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string readFile(const sfs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// top/a/b/k, where k holds files x0.. and directories s0.. (each with a file
// of its own), and beside top a directory "outside" holding files of the very
// names x0.., which a walk that lost its way would remove.
class TreeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-tree-removal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    k = root / "top" / "a" / "b" / "k";
    outside = root / "outside";
    sfs::create_directories(k);
    sfs::create_directories(outside);
    for (int i = 0; i < kEach; ++i) {
      writeFile(k / numbered("x", i), "tree");
      writeFile(outside / numbered("x", i), "keep");
      sfs::create_directory(k / numbered("s", i));
      writeFile(k / numbered("s", i) / "inner", "tree");
      struct stat st {};
      ASSERT_EQ(::lstat((k / numbered("s", i)).c_str(), &st), 0);
      subdirectories[st.st_ino] = numbered("s", i);
    }
    top.reset(::open((root / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
  }
  void TearDown() override {
    top.reset();
    std::error_code ec;
    sfs::remove_all(root, ec);
  }

  bool outsideIntact() const {
    for (int i = 0; i < kEach; ++i)
      if (readFile(outside / numbered("x", i)) != "keep") return false;
    return true;
  }
  // Whether k still holds one of its files, i.e. the walk has work left there.
  bool filesLeftInK() const {
    for (int i = 0; i < kEach; ++i)
      if (sfs::exists(k / numbered("x", i))) return true;
    return false;
  }

  sfs::path root, k, outside;
  std::map<ino_t, std::string> subdirectories;  // inode of k/sN -> "sN"
  UniqueFd top;
};

TEST_F(TreeRemoval, AnEmptiedDirectoryMovedOutOfTheTreeIsNotClimbedOutOf) {
  // Once some sN is emptied while k still has files to remove, sN moves into
  // "outside": its ".." is then "outside", not k.
  bool moved = false;
  auto moveOut = [&](int emptiedFd) {
    if (moved || !filesLeftInK()) return;
    auto it = subdirectories.find(inodeOf(emptiedFd));
    if (it == subdirectories.end()) return;
    ASSERT_EQ(::rename((k / it->second).c_str(), (outside / "moved").c_str()), 0);
    moved = true;
  };
  EXPECT_EQ(removeTreeContents(top.get(), moveOut), 0);
  ASSERT_TRUE(moved) << "the walk emptied no subdirectory of k while k still held files";
  EXPECT_TRUE(outsideIntact());
  EXPECT_TRUE(sfs::is_empty(outside / "moved"));
  EXPECT_TRUE(sfs::is_empty(root / "top"));
}

TEST_F(TreeRemoval, AncestorsMovedOutOfTheTreeAreLeftWhereTheyWentAndTheRestIsRemoved) {
  // Once the first sN is emptied, k's grandparent b moves into "outside"
  // with everything in it: the walk may finish what it holds, but never
  // climbs from b into "outside".
  bool moved = false;
  auto moveOut = [&](int) {
    if (moved) return;
    ASSERT_EQ(::rename((root / "top" / "a" / "b").c_str(), (outside / "b").c_str()), 0);
    moved = true;
  };
  writeFile(root / "top" / "a" / "beside-b", "tree");
  EXPECT_EQ(removeTreeContents(top.get(), moveOut), 0);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(outsideIntact());
  EXPECT_TRUE(sfs::is_directory(outside / "b"));
  EXPECT_TRUE(sfs::is_empty(root / "top"));
}

TEST_F(TreeRemoval, DirectoriesSwappedForLinksAreUnlinkedNotEntered) {
  // Once the first sN is emptied, every other sN still standing becomes a
  // link to "outside"; the directory itself is kept aside, out of the tree.
  bool swapped = false;
  int links = 0;
  auto swap = [&](int emptiedFd) {
    if (swapped) return;
    swapped = true;
    for (const auto& [inode, name] : subdirectories) {
      if (inode == inodeOf(emptiedFd) || !sfs::exists(k / name)) continue;
      ASSERT_EQ(::rename((k / name).c_str(), (root / ("aside-" + name)).c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), (k / name).c_str()), 0);
      ++links;
    }
  };
  EXPECT_EQ(removeTreeContents(top.get(), swap), 0);
  ASSERT_GT(links, 0) << "nothing was left to swap";
  EXPECT_TRUE(outsideIntact());
  EXPECT_TRUE(sfs::is_empty(root / "top"));
  for (const auto& [inode, name] : subdirectories) {
    if (sfs::exists(root / ("aside-" + name))) {
      EXPECT_EQ(readFile(root / ("aside-" + name) / "inner"), "tree");
    }
  }
}

TEST_F(TreeRemoval, EmptyDirectoriesThatGrantReadingButNoSearchAreRemoved) {
  // ".." cannot be looked up in such a directory, yet it can be listed and,
  // once empty, removed from its parent.
  for (const char* name : {"r", "rw"}) sfs::create_directory(k / name);
  ::chmod((k / "r").c_str(), 0400);
  ::chmod((k / "rw").c_str(), 0600);
  // Root searches any directory, so the walk runs as another user then.
  constexpr uid_t kNobody = 65534;
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    for (const auto& entry : sfs::recursive_directory_iterator(root / "top"))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((root / "top").c_str(), kNobody, kNobody), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(255);
    ::_exit(removeTreeContents(top.get()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "errno of the removal";
  EXPECT_TRUE(sfs::is_empty(root / "top"));
}

}  // namespace
}  // namespace korvel::fs
