// "stat", "lstat", "realpath" and the StatRecord on the wire.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

using Metadata = FsTest;

// A failed call is a non-fatal failure that names the path, and the caller still gets the zeroed
// record, so the comparisons that follow run against zeros. With follow false the link itself is
// described, not its target.
struct stat systemStat(const std::string& path, bool follow = true) {
  struct stat st {};
  EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A missing key makes at() throw, and to_number throws for a value that is not a number or does
// not fit 64 unsigned bits, so a malformed record ends the test instead of comparing as 0.
std::uint64_t member(const boost::json::value& record, const char* key) {
  return record.at(key).to_number<std::uint64_t>();
}

void expectTypes(const boost::json::value& record, bool directory, bool file, bool symlink) {
  EXPECT_EQ(record.at("directory").as_bool(), directory);
  EXPECT_EQ(record.at("file").as_bool(), file);
  EXPECT_EQ(record.at("symlink").as_bool(), symlink);
}

TEST_F(Metadata, StatDescribesARegularFile) {
  writeTextFile(dir / "f", "12345");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  auto record = resultOf(fsPath("stat", dir / "f"));
  auto st = systemStat(dir / "f");
  // The exact count makes an added or dropped member fail here, even one that no other check
  // reads.
  EXPECT_EQ(record.as_object().size(), 9u);
  expectTypes(record, false, true, false);
  // The mode is the whole st_mode: 0100000 for a regular file plus the 0600 that chmod set without
  // regard to the mask.
  EXPECT_EQ(member(record, "mode"), 0100600u);
  EXPECT_EQ(member(record, "size"), 5u);
  // One inode with two names, "f" and "hard".
  EXPECT_EQ(member(record, "nlink"), 2u);
  EXPECT_EQ(member(record, "ino"), st.st_ino);
  EXPECT_EQ(member(record, "dev"), static_cast<std::uint64_t>(st.st_dev));
}

TEST_F(Metadata, StatFollowsLinksAndLstatDescribesThem) {
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
  auto followed = resultOf(fsPath("stat", dir / "link"));
  expectTypes(followed, true, false, false);
  EXPECT_EQ(member(followed, "ino"), systemStat(dir / "d").st_ino);
  // 040000 is the directory type. The 0755 went through mkdir, so the mask's bits are taken out of
  // the expected value.
  EXPECT_EQ(member(followed, "mode"), 040000u | (0755 & ~kUmask));

  auto link = resultOf(fsPath("lstat", dir / "link"));
  expectTypes(link, false, false, true);
  // The size of a symbolic link is the length in bytes of the target text it stores.
  EXPECT_EQ(member(link, "size"), (dir / "d").size());
  // Only the type bits are compared, because the permission bits of a link differ between systems.
  EXPECT_EQ(member(link, "mode") & 0170000, 0120000u);
}

TEST_F(Metadata, DanglingLinkAndMissingPaths) {
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  writeTextFile(dir / "file", "");
  EXPECT_TRUE(isError(fsPath("stat", dir / "dangling"), "ENOENT", "No such file or directory (os error 2)"));
  expectTypes(resultOf(fsPath("lstat", dir / "dangling")), false, false, true);
  EXPECT_TRUE(isError(fsPath("stat", dir / "missing"), "ENOENT"));
  EXPECT_TRUE(isError(fsPath("lstat", dir / "missing"), "ENOENT"));
  EXPECT_TRUE(isError(fsPath("stat", dir / "file/below"), "ENOTDIR", "Not a directory (os error 20)"));
}

TEST_F(Metadata, OtherFileTypesAreNeitherFileDirectoryNorLink) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto record = resultOf(fsPath("stat", dir / "fifo"));
  expectTypes(record, false, false, false);
  EXPECT_EQ(member(record, "mode"), 010600u);
  expectTypes(resultOf(fsPath("stat", "/dev/null")), false, false, false);
}

TEST_F(Metadata, RecordTextOnTheWire) {
  writeTextFile(dir / "f", "");
  struct Case {
    long nanos;
    std::string text;
  };
  // 123456789 ns is 123.456789 ms. Near 1.7e12 neighbouring doubles lie about 0.00024 apart, so
  // four decimals, .4568, are enough to name the value.
  for (const auto& c : {Case{0, "1700000000000.0"}, Case{123456789, "1700000000123.4568"}}) {
    const timespec times[2] = {{1700000000, 0}, {1700000000, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    auto st = systemStat(dir / "f");
    // Members are expected in alphabetical order, and the last brace closes the reply around the
    // record. 33184 is 0100640, a regular file with bits 0640, so the text depends on the bits
    // writeTextFile leaves.
    std::string expected = R"("value":{"dev":)" + std::to_string(st.st_dev) +
                           R"(,"directory":false,"file":true,"ino":)" + std::to_string(st.st_ino) +
                           R"(,"mode":33184,"mtimeMs":)" + c.text + R"(,"nlink":1,"size":0,"symlink":false}})";
    std::string line = fsLine("stat", {{"path", dir / "f"}});
    // The subtraction below is unsigned: a shorter line would wrap it and make substr throw.
    ASSERT_GE(line.size(), expected.size());
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
  }
}

TEST_F(Metadata, RealpathResolves) {
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a/b", (dir / "link").c_str()), 0);
  // TempDir lives under /tmp, which may itself be a link.
  std::string real = textResult(fsPath("realpath", dir.path()));
  EXPECT_EQ(textResult(fsPath("realpath", "/")), "/");
  // The link is resolved before ".." applies: "link" becomes a/b, ".." leads to a, and "b" gives
  // a/b again. Cancelling "link/.." as text would leave "b", which does not exist.
  EXPECT_EQ(textResult(fsPath("realpath", dir.path() + "//link/./../b/")), real + "/a/b");
  EXPECT_TRUE(isError(fsPath("realpath", dir / "missing"), "ENOENT"));
  // Each component has to exist, even one that the next ".." steps back out of.
  EXPECT_TRUE(isError(fsPath("realpath", dir / "a/missing/.."), "ENOENT"));
}

TEST_F(Metadata, RealpathRefusesAResultThatIsNotUtf8) {
  if (!takesNonUtf8Names(dir.path())) GTEST_SKIP() << "this file system refuses names that are not UTF-8";
  ASSERT_EQ(::mkdir((dir / "\xff").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("\xff", (dir / "link").c_str()), 0);
  // The path in the request is valid UTF-8. Only the resolved name holds the byte 0xff, so the
  // refusal has to come after resolving.
  EXPECT_TRUE(isError(fsPath("realpath", dir / "link"), "EINVAL", "Path is not UTF-8"));
}

}  // namespace
}  // namespace korvel::test
