// "readFile" and "writeFile" as the host sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

// 64 shifted by 20 bits is 67108864 bytes.
constexpr off_t kLimit = off_t{64} << 20;

using WholeFile = FsTest;

// A file of the given size whose last byte is 'z' (the rest a hole), so a
// reply cut short or padded shows.
void makeSizedFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size - 1), 0);
  ASSERT_EQ(::pwrite(fd, "z", 1, size - 1), 1);
  ::close(fd);
}

TEST_F(WholeFile, ReadFileAnswersTheContentAsBase64) {
  writeTextFile(dir / "empty", "");
  // The bytes 0x01 and 0xff are there because the second is never valid in UTF-8: the content has
  // to travel as bytes, not as text.
  writeTextFile(dir / "text", "hello\n\x01\xff");
  ASSERT_EQ(::symlink((dir / "text").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(textResult(fsPath("readFile", dir / "empty")), "");
  EXPECT_EQ(textResult(fsPath("readFile", dir / "text")), base64Encode("hello\n\x01\xff"));
  EXPECT_EQ(textResult(fsPath("readFile", dir / "link")), base64Encode("hello\n\x01\xff"));
}

TEST_F(WholeFile, ReadFileFailuresCarryTheSystemError) {
  // A directory can be opened for reading; it is the read that fails, and that error has to reach
  // the reply too.
  EXPECT_TRUE(isError(fsPath("readFile", dir.path()), "EISDIR", "Is a directory (os error 21)"));
  EXPECT_TRUE(isError(fsPath("readFile", dir / "missing"), "ENOENT", "No such file or directory (os error 2)"));
  writeTextFile(dir / "file", "x");
  EXPECT_TRUE(isError(fsPath("readFile", dir / "file/below"), "ENOTDIR"));
}

TEST_F(WholeFile, ReadFileTakesExactly64MiBAndRefusesOneByteMore) {
  makeSizedFile(dir / "limit", kLimit);
  auto value = resultOf(fsPath("readFile", dir / "limit"));
  ASSERT_TRUE(value.is_string());
  // 67108864 bytes are 22369621 groups of three and one byte over, so 22369622 groups of four
  // characters: 89478488.
  ASSERT_EQ(value.as_string().size(), 89478488u);
  std::string bytes = base64Decode(std::string(value.as_string()));
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(bytes.back(), 'z');

  // One byte more is refused outright; the reply does not carry a shortened content.
  makeSizedFile(dir / "over", kLimit + 1);
  EXPECT_TRUE(isError(fsPath("readFile", dir / "over"), "EINVAL", "File exceeds the 64 MiB limit"));
  // A device reports no useful size and /dev/zero never ends, so the limit has to be applied to
  // the bytes read, not only to the reported size.
  EXPECT_TRUE(isError(fsPath("readFile", "/dev/zero"), "EINVAL", "File exceeds the 64 MiB limit"));
}

TEST_F(WholeFile, WriteFileCreatesWithModeLessTheMask) {
  struct Case {
    std::string name;
    boost::json::value mode;
    mode_t bits;
  };
  // JSON has no octal numbers: 384 is 0600. The sum 65536 + 384 is 0200600, whose high bit must be
  // dropped. A null mode counts as none and gives 0666 less the mask, and an explicit 0777 is
  // masked as well.
  for (const auto& c : {Case{"default", nullptr, 0666 & ~kUmask}, Case{"private", 384, 0600},
                        Case{"wide", 0777, 0777 & ~kUmask}, Case{"high-bits", 65536 + 384, 0600}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isNullResult(fsPath("writeFile", dir / c.name, {{"data", base64Encode("abc")}, {"mode", c.mode}})));
    EXPECT_EQ(readTextFile(dir / c.name), "abc");
    EXPECT_EQ(permissionBits(dir / c.name), c.bits);
  }
}

TEST_F(WholeFile, WriteFileReplacesContentAndKeepsBits) {
  writeTextFile(dir / "f", "0123456789");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
  // The requested 384 is 0600, but a mode applies only when the file is created, so the existing
  // 0644 stays.
  EXPECT_TRUE(isNullResult(fsPath("writeFile", dir / "f", {{"data", base64Encode("abc")}, {"mode", 384}})));
  // Without truncation the result would be "abc3456789".
  EXPECT_EQ(readTextFile(dir / "f"), "abc");
  EXPECT_EQ(permissionBits(dir / "f"), 0644u);

  EXPECT_TRUE(isNullResult(fsPath("writeFile", dir / "f", {{"data", ""}})));
  EXPECT_TRUE(exists(dir / "f"));
  EXPECT_EQ(readTextFile(dir / "f"), "");
}

TEST_F(WholeFile, WriteFileThroughALinkReplacesTheTarget) {
  writeTextFile(dir / "target", "old");
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  EXPECT_TRUE(isNullResult(fsPath("writeFile", dir / "link", {{"data", base64Encode("new")}})));
  // The new content lands in the target, and the lstat below shows that the link was not replaced
  // by a regular file.
  EXPECT_EQ(readTextFile(dir / "target"), "new");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(WholeFile, ExclusiveWriteNeverTouchesAnExistingName) {
  writeTextFile(dir / "file", "keep");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  boost::json::object exclusive{{"data", base64Encode("new")}, {"exclusive", true}};
  EXPECT_TRUE(isError(fsPath("writeFile", dir / "file", exclusive), "EEXIST"));
  // The name counts as taken even though its target does not exist, as with the system's exclusive
  // creation, which never follows a final link.
  EXPECT_TRUE(isError(fsPath("writeFile", dir / "dangling", exclusive), "EEXIST"));
  EXPECT_EQ(readTextFile(dir / "file"), "keep");
  // Following the dangling link would have created this file.
  EXPECT_FALSE(exists(dir / "nowhere"));

  // The same members succeed on a free name, so the refusals above come from the names and not
  // from the data.
  EXPECT_TRUE(isNullResult(fsPath("writeFile", dir / "fresh", exclusive)));
  EXPECT_EQ(readTextFile(dir / "fresh"), "new");
}

TEST_F(WholeFile, WriteFileWithBadDataChangesNothing) {
  writeTextFile(dir / "file", "keep");
  struct Case {
    boost::json::value data;
    std::string message;
  };
  // The refused texts are a trailing newline, three characters without padding, padding before the
  // last character, and "YWJ=", where the bits left over in "J" are not zero. Values that are no
  // string get the other message.
  for (const auto& c : {Case{"YWJj\n", "Invalid base64 bytes"}, Case{"YWI", "Invalid base64 bytes"},
                        Case{"YW=j", "Invalid base64 bytes"}, Case{"YWJ=", "Invalid base64 bytes"},
                        Case{nullptr, "Missing string argument"}, Case{42, "Missing string argument"}}) {
    SCOPED_TRACE(boost::json::serialize(c.data));
    // Each bad value is tried on an existing file and on a new name, since a premature open would
    // harm them in different ways.
    EXPECT_TRUE(isError(fsPath("writeFile", dir / "file", {{"data", c.data}}), "EINVAL", c.message));
    EXPECT_TRUE(isError(fsPath("writeFile", dir / "new", {{"data", c.data}}), "EINVAL", c.message));
  }
  // The open would have truncated or created; the decode came first.
  EXPECT_EQ(readTextFile(dir / "file"), "keep");
  // Not even an empty file may be left behind.
  EXPECT_FALSE(exists(dir / "new"));
}

TEST_F(WholeFile, WriteFileFailuresCarryTheSystemError) {
  boost::json::object data{{"data", base64Encode("x")}};
  EXPECT_TRUE(isError(fsPath("writeFile", dir / "missing/file", data), "ENOENT"));
  // The path is the test directory itself, which cannot be opened for writing.
  EXPECT_TRUE(isError(fsPath("writeFile", dir.path(), data), "EISDIR"));
  // A system error outside the eight names keeps its number in the message.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this system has no /dev/full";
  // The open of /dev/full succeeds and each write fails with ENOSPC, so this covers an error that
  // comes only after the open. Number 28 is kept in the message because the code says just EIO.
  EXPECT_TRUE(isError(fsPath("writeFile", "/dev/full", data), "EIO", "No space left on device (os error 28)"));
}

}  // namespace
}  // namespace korvel::test
