// "mkdir", "readdir", "rm", "rename", "copyFile" and "mkdtemp".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/sys/unique_fd.hpp"
#include "fs_fixture.hpp"
#include "names.hpp"
#include "platform/platform.hpp"

namespace korvel::test {
namespace {

using Tree = FsTest;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeDir(const std::string& path, mode_t mode = 0755) { ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path; }
void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A directory outside the trees under test, with a file and a subdirectory
// of its own, that no removal may touch.
std::string makeOutside(const TempDir& dir) {
  const std::string outside = dir / "outside";
  makeDir(outside);
  writeTextFile(outside + "/precious", "keep");
  makeDir(outside + "/sub");
  writeTextFile(outside + "/sub/deep", "keep");
  return outside;
}
void expectKept(const std::string& outside) {
  EXPECT_EQ(readTextFile(outside + "/precious"), "keep");
  EXPECT_EQ(readTextFile(outside + "/sub/deep"), "keep");
}

// ---- mkdir ----

TEST_F(Tree, MkdirCreatesOneDirectory) {
  EXPECT_TRUE(isNullResult(fsPath("mkdir", dir / "a")));
  EXPECT_EQ(permissionBits(dir / "a"), 0777 & ~kUmask);
  EXPECT_TRUE(isNullResult(fsPath("mkdir", dir / "b", {{"mode", 0700}})));
  EXPECT_EQ(permissionBits(dir / "b"), 0700u);
  writeTextFile(dir / "file", "");
  EXPECT_TRUE(isError(fsPath("mkdir", dir / "a"), "EEXIST", "File exists (os error 17)"));
  EXPECT_TRUE(isError(fsPath("mkdir", dir / "file"), "EEXIST"));
  EXPECT_TRUE(isError(fsPath("mkdir", dir / "missing/c"), "ENOENT"));
  // A flag that is not the literal true counts as false.
  EXPECT_TRUE(isError(fsPath("mkdir", dir / "x/y", {{"recursive", "true"}}), "ENOENT"));
}

TEST_F(Tree, RecursiveMkdirCreatesEveryMissingAncestor) {
  makeDir(dir / "kept");
  ASSERT_EQ(::chmod((dir / "kept").c_str(), 0711), 0);
  EXPECT_TRUE(isNullResult(fsPath("mkdir", dir / "kept//a/b/c/", {{"recursive", true}, {"mode", 0750}})));
  for (const char* p : {"kept/a", "kept/a/b", "kept/a/b/c"}) EXPECT_EQ(permissionBits(dir / p), 0750u) << p;
  EXPECT_EQ(permissionBits(dir / "kept"), 0711u);
  EXPECT_TRUE(isNullResult(fsPath("mkdir", dir / "kept/a/b/c", {{"recursive", true}})));
  EXPECT_TRUE(isNullResult(fsPath("mkdir", "/", {{"recursive", true}})));

  writeTextFile(dir / "file", "");
  EXPECT_TRUE(isError(fsPath("mkdir", dir / "file", {{"recursive", true}}), "EEXIST"));
  EXPECT_TRUE(isError(fsPath("mkdir", dir / "file/a/b", {{"recursive", true}}), "ENOTDIR"));
  // procfs answers ENOENT below a directory that exists: one retry, then
  // the error, never a loop.
  if (isDirectory("/proc/self")) {
    EXPECT_TRUE(isError(fsPath("mkdir", "/proc/korvel-x/y", {{"recursive", true}}), "ENOENT"));
  }
}

TEST_F(Tree, RecursiveMkdirsRacingForOneTreeAllSucceed) {
  // Many requests at once create the same ancestors; each must take a
  // directory someone else made meanwhile as success.
  constexpr int kRacers = 24;
  for (int i = 0; i < kRacers; ++i)
    agent().request(1000 + i, {{"operation", "fs"},
                               {"method", "mkdir"},
                               {"path", dir / ("p/q/r/s/t/" + std::to_string(i % 3))},
                               {"recursive", true}});
  for (int i = 0; i < kRacers; ++i) EXPECT_TRUE(isNullResult(agent().replyFor(1000 + i))) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(isDirectory(dir / ("p/q/r/s/t/" + std::to_string(i))));
}

// ---- readdir ----

std::map<std::string, std::string> entriesOf(const boost::json::value& value) {
  std::map<std::string, std::string> out;
  for (const auto& e : value.as_array()) {
    const auto& o = e.as_object();
    EXPECT_EQ(o.size(), 4u);
    std::string kind = std::string(o.at("directory").as_bool() ? "d" : "") + (o.at("file").as_bool() ? "f" : "") +
                       (o.at("symlink").as_bool() ? "l" : "");
    out[std::string(o.at("name").as_string())] = kind;
  }
  return out;
}

TEST_F(Tree, ReaddirListsEachEntrysOwnType) {
  makeDir(dir / "sub");
  writeTextFile(dir / "file", "x");
  makeLink(dir / "sub", dir / "dirlink");
  makeLink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  makeDir(dir / "ünï cödé");
  auto listed = entriesOf(resultOf(fsPath("readdir", dir.path())));
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"sub", "d"},
                                                        {"file", "f"},
                                                        {"dirlink", "l"},
                                                        {"dangling", "l"},
                                                        {"fifo", ""},
                                                        {"ünï cödé", "d"}}));
  EXPECT_EQ(resultOf(fsPath("readdir", dir / "sub")), boost::json::array());
}

TEST_F(Tree, ReaddirLimit) {
  for (int i = 0; i < 5; ++i) writeTextFile(dir / std::to_string(i), "");
  struct Case {
    boost::json::value limit;
    std::size_t count;
  };
  for (const auto& c : {Case{0, 0}, Case{2, 2}, Case{5, 5}, Case{200000, 5}, Case{-1, 5}, Case{2.0, 5},
                        Case{"2", 5}}) {
    SCOPED_TRACE(boost::json::serialize(c.limit));
    auto value = resultOf(fsPath("readdir", dir.path(), {{"limit", c.limit}}));
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.as_array().size(), c.count);
  }
  // The directory is opened whatever the limit.
  EXPECT_TRUE(isError(fsPath("readdir", dir / "missing", {{"limit", 0}}), "ENOENT"));
}

TEST_F(Tree, ReaddirFailures) {
  writeTextFile(dir / "file", "");
  EXPECT_TRUE(isError(fsPath("readdir", dir / "file"), "ENOTDIR"));
  EXPECT_TRUE(isError(fsPath("readdir", dir / "missing"), "ENOENT"));
  if (!takesNonUtf8Names(dir.path())) GTEST_SKIP() << "this file system refuses names that are not UTF-8";
  writeTextFile(dir / "bad\xff name", "");
  EXPECT_TRUE(isError(fsPath("readdir", dir.path()), "EINVAL", "Filename is not UTF-8"));
}

// ---- rm ----

TEST_F(Tree, RmRemovesFilesLinksAndEmptyDirectories) {
  writeTextFile(dir / "file", "");
  writeTextFile(dir / "file2", "");
  makeDir(dir / "empty");
  makeDir(dir / "target");
  writeTextFile(dir / "target/kept", "");
  makeLink(dir / "target", dir / "link");
  makeLink(dir / "target", dir / "link2");
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "file")));
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "file2", {{"recursive", true}})));
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "empty")));
  // A link to a directory goes alone, recursive or not.
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "link", {{"recursive", true}})));
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "link2")));
  EXPECT_FALSE(exists(dir / "file"));
  EXPECT_FALSE(exists(dir / "file2"));
  EXPECT_FALSE(exists(dir / "empty"));
  EXPECT_FALSE(exists(dir / "link"));
  EXPECT_FALSE(exists(dir / "link2"));
  EXPECT_TRUE(exists(dir / "target/kept"));
}

TEST_F(Tree, RecursiveRmRemovesTheTreeButNothingLinksPointTo) {
  // What the links point to: a file, and a directory with a file of its own.
  const std::string outside = makeOutside(dir);
  struct Case {
    const char* name;
    std::function<void(const std::string& tree)> build;
  };
  const Case cases[] = {
      {"links at every depth to the directory, its subdirectory and a file",
       [&](const std::string& t) {
         makeDir(t + "/a");
         makeDir(t + "/a/b");
         for (int i = 0; i < 3; ++i) writeTextFile(t + "/a/b/f" + std::to_string(i), "");
         makeLink(outside, t + "/a/to-dir");
         makeLink(outside + "/precious", t + "/a/b/to-file");
         makeLink(outside + "/sub", t + "/to-sub");
       }},
      {"links beside a FIFO, an empty directory and a file nobody may read",
       [&](const std::string& t) {
         makeDir(t + "/a");
         makeDir(t + "/a/b");
         makeDir(t + "/a/empty");
         writeTextFile(t + "/top", "");
         writeTextFile(t + "/a/b/deep", "");
         ASSERT_EQ(::mkfifo((t + "/a/fifo").c_str(), 0600), 0);
         makeLink(outside, t + "/a/dirlink");
         makeLink(outside + "/precious", t + "/a/b/filelink");
         makeDir(t + "/locked");
         writeTextFile(t + "/locked/f", "");
         ASSERT_EQ(::chmod((t + "/locked/f").c_str(), 0), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = dir / numbered("t", n++);
    makeDir(tree);
    c.build(tree);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(isError(fsPath("rm", tree), "ENOTEMPTY"));
    EXPECT_TRUE(isError(fsPath("rm", tree, {{"recursive", 1}}), "ENOTEMPTY"));
    EXPECT_TRUE(isNullResult(fsPath("rm", tree, {{"recursive", true}})));
    EXPECT_FALSE(exists(tree));
    expectKept(outside);
  }
}

TEST_F(Tree, RmForceForgivesOnlyAMissingPath) {
  writeTextFile(dir / "file", "");
  EXPECT_TRUE(isError(fsPath("rm", dir / "missing"), "ENOENT"));
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "missing", {{"force", true}})));
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "missing/below", {{"force", true}, {"recursive", true}})));
  EXPECT_TRUE(isError(fsPath("rm", dir / "file/below", {{"force", true}}), "ENOTDIR"));
  // A dangling link is there: it goes, forced or not.
  makeLink(dir / "missing", dir / "dangling");
  makeLink(dir / "missing", dir / "dangling2");
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "dangling", {{"force", true}})));
  EXPECT_TRUE(isNullResult(fsPath("rm", dir / "dangling2")));
  EXPECT_FALSE(exists(dir / "dangling"));
  EXPECT_FALSE(exists(dir / "dangling2"));
  makeDir(dir / "full");
  writeTextFile(dir / "full/f", "");
  EXPECT_TRUE(isError(fsPath("rm", dir / "full", {{"force", true}}), "ENOTEMPTY"));
}

// A trailing slash makes the system follow a final link: "link/" names the
// directory outside the tree. No method may change anything there; "dir/"
// of a real directory works as "dir" does.
TEST_F(Tree, ATrailingSlashNeverReachesThroughALink) {
  const std::string outside = makeOutside(dir);
  makeDir(dir / "empty-outside");
  const std::string tree = dir / "tree";
  makeDir(tree);
  makeLink(outside, tree + "/link");
  makeLink(dir / "empty-outside", tree + "/empty-link");
  makeLink(outside + "/precious", tree + "/file-link");
  makeLink(dir / "nowhere", tree + "/dangling");
  writeTextFile(dir / "file", "new");
  makeDir(dir / "empty");

  struct Case {
    const char* method;
    std::string path;
    boost::json::object members;
  };
  const Case refused[] = {
      {"rm", tree + "/link/", {{"recursive", true}}},
      {"rm", tree + "/link//", {{"recursive", true}, {"force", true}}},
      {"rm", tree + "/link/", {}},
      {"rename", tree + "/link/", {{"destination", dir / "moved"}}},
      {"rename", tree + "/empty-link/", {{"destination", dir / "moved"}}},
      {"rename", dir / "empty", {{"destination", tree + "/empty-link/"}}},
      {"rename", dir / "file", {{"destination", tree + "/file-link/"}}},
      {"copyFile", dir / "file", {{"destination", tree + "/link/"}}},
      {"copyFile", dir / "file", {{"destination", tree + "/file-link/"}}},
      {"copyFile", dir / "file", {{"destination", tree + "/dangling/"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + boost::json::serialize(c.members));
    auto reply = fsPath(c.method, c.path, c.members);
    EXPECT_TRUE(isError(reply, "ENOTDIR"));
    EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), ENOTDIR)) << textOf(reply, "message");
    expectKept(outside);
    EXPECT_TRUE(isDirectory(dir / "empty-outside"));
    EXPECT_TRUE(isDirectory(dir / "empty"));
    EXPECT_EQ(readTextFile(dir / "file"), "new");
    EXPECT_FALSE(exists(dir / "moved"));
    for (const char* link : {"/link", "/empty-link", "/file-link", "/dangling"}) EXPECT_TRUE(exists(tree + link));
  }

  // A last component "." or ".." can never be removed: nothing is emptied
  // before the refusal, through the link or not.
  makeDir(tree + "/real");
  makeDir(tree + "/real/sub");
  writeTextFile(tree + "/real/kept", "");
  for (const std::string& path : {tree + "/link/.", tree + "/link/./", tree + "/real/.", tree + "/real/sub/..",
                                  tree + "/link/sub/.."}) {
    SCOPED_TRACE(path);
    auto reply = fsPath("rm", path, {{"recursive", true}});
    EXPECT_TRUE(isError(reply, "EIO"));
    EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), EINVAL)) << textOf(reply, "message");
    expectKept(outside);
    EXPECT_TRUE(exists(tree + "/real/kept"));
  }

  // mkdir works on the link itself: an existing entry, never followed.
  EXPECT_TRUE(isError(fsPath("mkdir", tree + "/dangling/"), "EEXIST"));
  EXPECT_TRUE(isError(fsPath("mkdir", tree + "/dangling/", {{"recursive", true}}), "EEXIST"));
  EXPECT_FALSE(exists(dir / "nowhere"));
  EXPECT_TRUE(isError(fsPath("mkdir", tree + "/link/"), "EEXIST"));
  EXPECT_TRUE(isNullResult(fsPath("mkdir", tree + "/link/", {{"recursive", true}})));

  // Real directories with a trailing slash.
  EXPECT_TRUE(isNullResult(fsPath("mkdir", tree + "/made/")));
  EXPECT_TRUE(isDirectory(tree + "/made"));
  EXPECT_TRUE(isNullResult(fsPath("rename", tree + "/made/", {{"destination", tree + "/renamed/"}})));
  EXPECT_TRUE(isDirectory(tree + "/renamed"));
  EXPECT_TRUE(isNullResult(fsPath("rm", tree + "/renamed/")));
  EXPECT_FALSE(exists(tree + "/renamed"));
  EXPECT_TRUE(isNullResult(fsPath("rm", tree + "/", {{"recursive", true}})));
  EXPECT_FALSE(exists(tree));
  expectKept(outside);
}

// ---- rename ----

TEST_F(Tree, RenameFollowsTheSystemsRules) {
  writeTextFile(dir / "a", "A");
  writeTextFile(dir / "b", "B");
  EXPECT_TRUE(isNullResult(fsPath("rename", dir / "a", {{"destination", dir / "b"}})));
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(readTextFile(dir / "b"), "A");

  makeLink("b", dir / "link");
  EXPECT_TRUE(isNullResult(fsPath("rename", dir / "link", {{"destination", dir / "moved"}})));
  EXPECT_TRUE(S_ISLNK([&] { struct stat st {}; ::lstat((dir / "moved").c_str(), &st); return st.st_mode; }()));

  makeDir(dir / "d");
  makeDir(dir / "full");
  writeTextFile(dir / "full/x", "");
  EXPECT_TRUE(isError(fsPath("rename", dir / "d", {{"destination", dir / "full"}}), "ENOTEMPTY"));
  EXPECT_TRUE(isError(fsPath("rename", dir / "missing", {{"destination", dir / "x"}}), "ENOENT"));
  EXPECT_TRUE(isError(fsPath("rename", dir / "b", {{"destination", "relative"}}), "EINVAL",
                      "Choose an absolute path without control characters"));
  EXPECT_TRUE(isError(fsPath("rename", dir / "b"), "EINVAL", "Missing string argument"));
  EXPECT_EQ(readTextFile(dir / "b"), "A");
}

// ---- copyFile ----

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(Tree, CopyFileCarriesContentBitsAndTimes) {
  std::string content(3 << 20, '\0');
  std::mt19937 random(7);
  std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
  writeTextFile(dir / "src", content);
  ASSERT_EQ(::chmod((dir / "src").c_str(), 0755), 0);
  const timespec times[2] = {{1600000000, 0}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);

  EXPECT_TRUE(isNullResult(fsPath("copyFile", dir / "src", {{"destination", dir / "new"}})));
  EXPECT_EQ(readTextFile(dir / "new"), content);
  // The mask applies to the creation, then the source's bits are set.
  EXPECT_EQ(permissionBits(dir / "new"), 0755u);
  EXPECT_EQ(platform::modificationTime(statOf(dir / "new")).tv_sec, 1700000000);
  EXPECT_EQ(platform::modificationTime(statOf(dir / "new")).tv_nsec, 500000000);

  // An existing, longer file is replaced and takes the source's bits.
  writeTextFile(dir / "small", "tiny");
  ASSERT_EQ(::chmod((dir / "small").c_str(), 0600), 0);
  writeTextFile(dir / "existing", std::string(5 << 20, 'x'));
  ASSERT_EQ(::chmod((dir / "existing").c_str(), 0640), 0);
  EXPECT_TRUE(isNullResult(fsPath("copyFile", dir / "small", {{"destination", dir / "existing"}})));
  EXPECT_EQ(readTextFile(dir / "existing"), "tiny");
  EXPECT_EQ(permissionBits(dir / "existing"), 0600u);
}

TEST_F(Tree, CopyFileFollowsASourceLinkAndCrossesFileSystems) {
  writeTextFile(dir / "target", "through the link");
  makeLink(dir / "target", dir / "link");
  EXPECT_TRUE(isNullResult(fsPath("copyFile", dir / "link", {{"destination", dir / "copy"}})));
  EXPECT_EQ(readTextFile(dir / "copy"), "through the link");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "copy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // /dev/shm is another file system (tmpfs): no clone, no range copy.
  TempDir shm;  // for its unique name only
  std::string other = "/dev/shm/" + shm.path().substr(shm.path().rfind('/') + 1);
  if (!isDirectory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  writeTextFile(other, "from tmpfs");
  auto reply = fsPath("copyFile", other, {{"destination", dir / "crossed"}});
  ::unlink(other.c_str());
  EXPECT_TRUE(isNullResult(reply));
  EXPECT_EQ(readTextFile(dir / "crossed"), "from tmpfs");
}

TEST_F(Tree, CopyFileOntoItselfLeavesTheFileWhole) {
  writeTextFile(dir / "f", "precious content");
  makeLink(dir / "f", dir / "link");
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  for (const char* destination : {"f", "link", "hard"}) {
    SCOPED_TRACE(destination);
    EXPECT_TRUE(isError(fsPath("copyFile", dir / "f", {{"destination", dir / destination}}), "EINVAL",
                        "Source and destination are the same file"));
    EXPECT_TRUE(isError(fsPath("copyFile", dir / destination, {{"destination", dir / "f"}}), "EINVAL",
                        "Source and destination are the same file"));
    EXPECT_EQ(readTextFile(dir / "f"), "precious content");
  }
}

TEST_F(Tree, CopyFileFailures) {
  writeTextFile(dir / "f", "x");
  makeDir(dir / "d");
  EXPECT_TRUE(isError(fsPath("copyFile", dir / "d", {{"destination", dir / "x"}}), "EIO",
                      "the source path is neither a regular file nor a symlink to a regular file"));
  EXPECT_TRUE(isError(fsPath("copyFile", "/dev/null", {{"destination", dir / "x"}}), "EIO"));
  EXPECT_TRUE(isError(fsPath("copyFile", dir / "missing", {{"destination", dir / "x"}}), "ENOENT"));
  EXPECT_TRUE(isError(fsPath("copyFile", dir / "f", {{"destination", dir / "d"}}), "EISDIR"));
  EXPECT_TRUE(isError(fsPath("copyFile", dir / "f", {{"destination", dir / "missing/x"}}), "ENOENT"));
  EXPECT_TRUE(isError(fsPath("copyFile", dir / "f", {{"destination", 5}}), "EINVAL", "Missing string argument"));
  EXPECT_FALSE(exists(dir / "x"));
}

TEST(CopyFileSource, AFifoIsRefusedAtOnceAndNeverHoldsTheAgent) {
  // Nobody ever opens the FIFO for writing: an open that waited for a writer
  // would hold the request, and the agent after its input ended.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "link").c_str()), 0);
  AgentProcess agent;
  agent.hello();
  agent.request(1, fsRequest("copyFile", {{"path", dir / "fifo"}, {"destination", dir / "a"}}));
  agent.request(2, fsRequest("copyFile", {{"path", dir / "link"}, {"destination", dir / "b"}}));
  agent.closeInput();
  for (std::uint64_t id : {1, 2}) {
    EXPECT_TRUE(isError(agent.replyFor(id, nullptr, std::chrono::seconds(20)), "EIO",
                        "the source path is neither a regular file nor a symlink to a regular file"))
        << id;
  }
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_FALSE(exists(dir / "b"));
}

TEST(CopyFileDestination, AFifoNobodyReadsIsLetGoAtTheEndOfInput) {
  TempDir dir;
  writeTextFile(dir / "source", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  AgentProcess agent;
  agent.hello();
  agent.request(1, fsRequest("copyFile", {{"path", dir / "source"}, {"destination", dir / "fifo"}}));
  // The request waits for a reader, and answers nothing before the end.
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(300)));
  agent.closeInput();
  auto reply = agent.replyFor(1, nullptr, std::chrono::seconds(20));
  EXPECT_TRUE(isError(reply, "EIO"));
  EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), EINTR)) << textOf(reply, "message");
  EXPECT_EQ(agent.exitCode(), 0);
}

// A destination that takes the copy's bytes only as fast as somebody reads
// them: a FIFO or a terminal that the test holds open and never reads. The
// copy waits in its writes; that wait is cut short like every wait on a FIFO:
// once the grace after the end of input has passed, or at once on a stop
// signal. A reader that comes within the grace gets every byte.
class StalledCopy : public ::testing::Test {
 protected:
  enum class Into { fifo, terminal };
  enum class Stop { endOfInput, signal, readerWithinGrace };

  void SetUp() override {
    previousTerm_ = ::signal(SIGTERM, SIG_DFL);
    writeTextFile(dir / "source", content_);
  }
  void TearDown() override { ::signal(SIGTERM, previousTerm_); }

  // The path to copy into; reader_ is the test's end, open and unread.
  std::string open(Into into) {
    if (into == Into::fifo) {
      const std::string fifo = dir / "fifo";
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      reader_.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      return fifo;
    }
    reader_.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    EXPECT_TRUE(reader_) << "no pseudo-terminal";
    EXPECT_EQ(::grantpt(reader_.get()), 0);
    EXPECT_EQ(::unlockpt(reader_.get()), 0);
    const char* name = ::ptsname(reader_.get());
    return name != nullptr ? name : "";
  }

  // Everything the reader end delivers until the writer closes it.
  std::string drain() {
    const int flags = ::fcntl(reader_.get(), F_GETFL);
    ::fcntl(reader_.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string got;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(reader_.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  // Far more than a pipe or a terminal holds unread.
  const std::string content_ = std::string(std::size_t{4} << 20, 'c');
  TempDir dir;
  UniqueFd reader_;

 private:
  void (*previousTerm_)(int) = nullptr;
};

TEST_F(StalledCopy, WritesAreCutLikeEveryFifoWait) {
  const struct {
    const char* name;
    Into into;
    Stop stop;
  } cases[] = {
      {"fifo, end of input", Into::fifo, Stop::endOfInput},
      {"terminal, end of input", Into::terminal, Stop::endOfInput},
      {"fifo, SIGTERM", Into::fifo, Stop::signal},
      {"terminal, SIGTERM", Into::terminal, Stop::signal},
      {"fifo, a reader within the grace", Into::fifo, Stop::readerWithinGrace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = open(c.into);
    ASSERT_TRUE(reader_);
    AgentProcess agent;
    agent.hello();
    agent.request(1, fsRequest("copyFile", {{"path", dir / "source"}, {"destination", destination}}));
    // The copy has begun to write, and then waits for a reader.
    pollfd p{reader_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(300)));
    if (c.stop == Stop::signal) {
      ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    } else {
      agent.closeInput();
    }
    if (c.stop == Stop::readerWithinGrace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(drain(), content_);
      EXPECT_TRUE(isNullResult(agent.replyFor(1, nullptr, std::chrono::seconds(20))));
    } else {
      auto reply = agent.replyFor(1, nullptr, std::chrono::seconds(30));
      EXPECT_TRUE(isError(reply, "EIO"));
      EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), EINTR)) << textOf(reply, "message");
    }
    auto status = agent.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    if (c.stop == Stop::signal) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    reader_.reset();
    ::unlink((dir / "fifo").c_str());
  }
}

// ---- mkdtemp ----

TEST_F(Tree, MkdtempNamesArePrefixPidAndCounter) {
  const std::string prefix = dir / "work-";
  const std::string pid = std::to_string(agent().pid());
  EXPECT_EQ(textResult(fsPath("mkdtemp", prefix)), prefix + pid + "-1");
  EXPECT_EQ(textResult(fsPath("mkdtemp", prefix)), prefix + pid + "-2");
  EXPECT_EQ(permissionBits(prefix + pid + "-1"), 0700u);
  // The prefix is no parent unless it ends with "/".
  EXPECT_EQ(textResult(fsPath("mkdtemp", dir.path() + "/")), dir.path() + "/" + pid + "-3");

  // One attempt, one counter value, then the failure.
  EXPECT_TRUE(isError(fsPath("mkdtemp", dir / "missing/x-"), "ENOENT"));
  EXPECT_EQ(textResult(fsPath("mkdtemp", prefix)), prefix + pid + "-5");
}

TEST_F(Tree, MkdtempGivesUpAfterAHundredTakenNames) {
  const std::string prefix = dir / "t-" + std::to_string(agent().pid()) + "-";
  for (int n = 1; n <= 100; ++n) makeDir(prefix + std::to_string(n));
  EXPECT_TRUE(isError(fsPath("mkdtemp", dir / "t-"), "EINVAL", "Could not create a unique temporary directory"));
  EXPECT_EQ(textResult(fsPath("mkdtemp", dir / "t-")), prefix + "101");
}

}  // namespace
}  // namespace korvel::test
