// renameExclusive on a volume whose rename cannot refuse to replace: the
// flagged call is stood in for by one that answers as such a volume does, and
// the move must still happen, and still never replace a name.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/sys/unique_fd.hpp"
#include "platform/platform.hpp"

namespace korvel::platform {
namespace {

namespace sfs = std::filesystem;

// What the stand-in answers, and how often it was asked.
int gAnswer = 0;
int gCalls = 0;

int standIn(int, const char*, int, const char*) noexcept {
  ++gCalls;
  return gAnswer;
}

std::string readFile(const sfs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// root/source/entry holds "moved"; root/destination is opened as the
// descriptor the rename goes relative to, as "installDirectory" does.
class ExclusiveRename : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-exclusive-rename-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    sfs::create_directory(root / "source");
    sfs::create_directory(root / "destination");
    std::ofstream(root / "source" / "entry") << "moved";
    destination.reset(::open((root / "destination").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(destination);
    gCalls = 0;
  }
  void TearDown() override { sfs::remove_all(root); }

  int rename(int answer, const char* to = "entry") {
    gAnswer = answer;
    const std::string from = (root / "source" / "entry").string();
    return renameExclusiveThrough(standIn, AT_FDCWD, from.c_str(), destination.get(), to);
  }

  sfs::path root;
  UniqueFd destination;
};

// The three answers that mean "no such flag here" (Linux's NFS and old
// kernels, macOS's msdosfs and NFS): the entry is moved all the same.
TEST_F(ExclusiveRename, MovesAnAbsentNameWhenTheVolumeLacksTheFlag) {
  for (int answer : {EINVAL, ENOSYS, ENOTSUP}) {
    SCOPED_TRACE(std::strerror(answer));
    ASSERT_EQ(rename(answer), 0);
    EXPECT_EQ(gCalls, 1);
    EXPECT_FALSE(sfs::exists(root / "source" / "entry"));
    EXPECT_EQ(readFile(root / "destination" / "entry"), "moved");
    // Back for the next answer.
    sfs::rename(root / "destination" / "entry", root / "source" / "entry");
    gCalls = 0;
  }
}

// Without the flag, the look-up keeps every kind of existing name, a link to
// nowhere included (it is not followed), and moves nothing.
TEST_F(ExclusiveRename, RefusesAnExistingNameWhenTheVolumeLacksTheFlag) {
  std::ofstream(root / "destination" / "file") << "kept";
  sfs::create_directory(root / "destination" / "directory");
  sfs::create_symlink(root / "nowhere", root / "destination" / "dangling");
  for (const char* name : {"file", "directory", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rename(EINVAL, name), EEXIST);
    EXPECT_EQ(readFile(root / "source" / "entry"), "moved");
  }
  EXPECT_EQ(readFile(root / "destination" / "file"), "kept");
  EXPECT_TRUE(sfs::is_empty(root / "destination" / "directory"));
  EXPECT_FALSE(sfs::exists(root / "nowhere"));
  EXPECT_TRUE(sfs::is_symlink(root / "destination" / "dangling"));
}

// A look-up that fails for another reason than absence is the answer; the
// plain rename is never tried.
TEST_F(ExclusiveRename, ReportsALookUpFailureOtherThanAbsence) {
  std::ofstream(root / "destination" / "file") << "kept";
  EXPECT_EQ(rename(ENOTSUP, "file/entry"), ENOTDIR);
  const std::string tooLong(NAME_MAX + 1, 'n');
  EXPECT_EQ(rename(ENOTSUP, tooLong.c_str()), ENAMETOOLONG);
  EXPECT_EQ(readFile(root / "source" / "entry"), "moved");
  EXPECT_EQ(readFile(root / "destination" / "file"), "kept");
}

// Every other answer of the flagged call, success included, is final: no
// look-up and no second rename (the stand-in moved nothing, so the entry
// stays where it was).
TEST_F(ExclusiveRename, PassesOtherAnswersOfTheFlaggedCallThrough) {
  for (int answer : {0, EEXIST, EXDEV, EACCES, ENOENT, EBUSY}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(rename(answer), answer);
    EXPECT_EQ(readFile(root / "source" / "entry"), "moved");
    EXPECT_FALSE(sfs::exists(root / "destination" / "entry"));
  }
}

// The system's own flagged call, on the volume the tests run on.
TEST_F(ExclusiveRename, TheSystemsCallMovesAndNeverReplaces) {
  std::ofstream(root / "destination" / "file") << "kept";
  const std::string from = (root / "source" / "entry").string();
  EXPECT_EQ(renameExclusive(AT_FDCWD, from.c_str(), destination.get(), "file"), EEXIST);
  EXPECT_EQ(readFile(root / "destination" / "file"), "kept");
  EXPECT_EQ(renameExclusive(AT_FDCWD, from.c_str(), destination.get(), "entry"), 0);
  EXPECT_EQ(readFile(root / "destination" / "entry"), "moved");
}

}  // namespace
}  // namespace korvel::platform
