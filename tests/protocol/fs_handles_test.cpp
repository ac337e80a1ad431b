// "open" and the "handle-" methods: ids, the table's capacity, the option
// rules, and I/O through a descriptor kept between requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

// Requests go through the fixture's fs(), which sends one call and waits for its reply: open()
// keeps that reply for tests that expect an error, openId() reduces it to a number, and handle()
// addresses a later method to that number. Each test gets a fresh agent, so ids start at 1 and can
// be asserted exactly. A test must close every handle it opened, because the inherited TearDown
// compares the agent's descriptor count with the one taken before the test.
class Handles : public FsTest {
 protected:
  boost::json::object open(const std::string& path, boost::json::object options) {
    return fsPath("open", path, std::move(options));
  }
  // The id of a successful open; 0 (never an id) after a failure.
  std::uint64_t openId(const std::string& path, boost::json::object options) {
    // An error reply is recorded as a test failure by resultOf, which then returns null, so the
    // number check below turns it into 0.
    auto value = resultOf(open(path, std::move(options)));
    return value.is_number() ? value.to_number<std::uint64_t>() : 0;
  }
  boost::json::object handle(const std::string& method, boost::json::value id, boost::json::object members = {}) {
    // The id is a JSON value rather than an integer, so that a test can also send a string, a
    // double or null as the handle.
    members["handle"] = id;
    return fs(method, std::move(members));
  }
  // Reads from the handle's current offset, not from the start of the file, so a second call
  // returns only what the first left over.
  std::string readHandle(std::uint64_t id) { return base64Decode(textResult(handle("handle-readFile", id))); }
};

TEST_F(Handles, IdsComeFromTheSharedCounterAndAreNeverReused) {
  writeTextFile(dir / "f", "");
  EXPECT_EQ(openId(dir / "f", {{"read", true}}), 1u);
  EXPECT_TRUE(isNullResult(handle("handle-close", 1)));
  EXPECT_EQ(openId(dir / "f", {{"read", true}}), 2u);
  // Neither failure uses up an id, whether the system refuses the path or the options are refused:
  // the next open still gets 3.
  EXPECT_TRUE(isError(open(dir / "missing", {{"read", true}}), "ENOENT"));
  EXPECT_TRUE(isError(open(dir / "f", {}), "EIO"));
  EXPECT_EQ(openId(dir / "f", {{"read", true}}), 3u);
  // The directory name takes its last number from the same counter, here 4, which is why the open
  // after it gets 5.
  EXPECT_EQ(textResult(fsPath("mkdtemp", dir / "t-")), dir / "t-" + std::to_string(agent().pid()) + "-4");
  EXPECT_EQ(openId(dir / "f", {{"read", true}}), 5u);

  EXPECT_TRUE(isNullResult(handle("handle-close", 3)));
  // "data" goes along with every method so that "handle-writeFile" has its string argument and can
  // fail only because of the handle.
  for (const char* method : {"handle-close", "handle-readFile", "handle-stat", "handle-sync", "handle-writeFile"})
    EXPECT_TRUE(isError(handle(method, 3, {{"data", ""}}), "EINVAL", "Closed file handle")) << method;
  EXPECT_TRUE(isError(handle("handle-stat", 1), "EINVAL", "Closed file handle"));
  EXPECT_TRUE(isNullResult(handle("handle-close", 2)));
  EXPECT_TRUE(isNullResult(handle("handle-close", 5)));
}

TEST_F(Handles, ConcurrentOpensGetDistinctIds) {
  writeTextFile(dir / "f", "");
  constexpr int kOpens = 20;
  // All requests are sent before any reply is read. Their ids start at 500, clear of those fs()
  // counts up from 1.
  for (int i = 0; i < kOpens; ++i)
    agent().request(500 + i, {{"operation", "fs"}, {"method", "open"}, {"path", dir / "f"}, {"read", true}});
  std::set<std::uint64_t> ids;
  // Replies are matched by request id, and the set ignores which open got which handle. A handle
  // given out twice would leave fewer than 20 entries.
  for (int i = 0; i < kOpens; ++i) ids.insert(resultOf(agent().replyFor(500 + i)).to_number<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  for (auto id : ids) EXPECT_TRUE(isNullResult(handle("handle-close", id)));
}

TEST_F(Handles, AFullTableAnswersBeforeThePathIsTouched) {
  writeTextFile(dir / "f", "");
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 128; ++i) ids.push_back(openId(dir / "f", {{"read", true}}));
  ASSERT_EQ(ids.back(), 128u);
  // With a free place these three would end differently: ENOENT, a newly created file, and EIO for
  // the missing access mode.
  EXPECT_TRUE(isError(open(dir / "missing", {{"read", true}}), "EINVAL", "Too many open files"));
  EXPECT_TRUE(isError(open(dir / "new", {{"write", true}, {"create", true}}), "EINVAL", "Too many open files"));
  EXPECT_TRUE(isError(open(dir / "f", {}), "EINVAL", "Too many open files"));
  EXPECT_FALSE(exists(dir / "new"));

  EXPECT_TRUE(isNullResult(handle("handle-close", 17)));
  // Closing 17 frees a place but not its number, so the new handle is 129.
  EXPECT_EQ(openId(dir / "f", {{"read", true}}), 129u);
  for (auto id : ids) {
    if (id == 17) continue;
    EXPECT_TRUE(isNullResult(handle("handle-close", id)));
  }
  EXPECT_TRUE(isNullResult(handle("handle-close", 129)));
}

TEST_F(Handles, HandleArgumentAndMethodName) {
  writeTextFile(dir / "f", "");
  const auto id = openId(dir / "f", {{"read", true}});
  // The open handle is number 1, so "1" and 1.0 have the right value and are refused for their
  // JSON type alone.
  for (const boost::json::value& bad : {boost::json::value("1"), boost::json::value(-1), boost::json::value(1.0),
                                        boost::json::value(2.5), boost::json::value(nullptr)})
    EXPECT_TRUE(isError(handle("handle-stat", bad), "EINVAL", "Invalid file handle")) << bad;
  EXPECT_TRUE(isError(handle("handle-truncate", id), "EINVAL", "Unsupported file handle operation"));
  // The handle is looked up before the method name is judged: the same unknown method gives a
  // different error for an id that is not open.
  EXPECT_TRUE(isError(handle("handle-truncate", 999), "EINVAL", "Closed file handle"));
  // The largest 64-bit value still counts as a well-formed id, so it is reported as closed rather
  // than invalid.
  EXPECT_TRUE(isError(handle("handle-close", 18446744073709551615u), "EINVAL", "Closed file handle"));
  EXPECT_TRUE(isNullResult(handle("handle-close", id)));
}

TEST_F(Handles, OptionCombinationsRefusedBeforeOpening) {
  constexpr const char* kNoAccess = "must specify at least one of read, write, or append access";
  constexpr const char* kNeedsWrite = "creating or truncating a file requires write or append access";
  struct Case {
    boost::json::object options;
    const char* message;
  };
  // Only a JSON true switches an option on, so "true" and 1 leave the request without access.
  // Append together with truncate is refused even when write is set.
  const Case cases[] = {
      {{}, kNoAccess},
      {{{"read", "true"}, {"write", 1}}, kNoAccess},
      {{{"noFollow", true}, {"nonBlock", true}}, kNoAccess},
      {{{"create", true}}, kNeedsWrite},
      {{{"createNew", true}}, kNeedsWrite},
      {{{"truncate", true}}, kNeedsWrite},
      {{{"read", true}, {"create", true}}, kNeedsWrite},
      {{{"read", true}, {"createNew", true}}, kNeedsWrite},
      {{{"read", true}, {"truncate", true}}, kNeedsWrite},
      {{{"append", true}, {"truncate", true}}, kNeedsWrite},
      {{{"append", true}, {"write", true}, {"truncate", true}, {"create", true}}, kNeedsWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.options));
    EXPECT_TRUE(isError(open(dir / "new", c.options), "EIO", c.message));
  }
  EXPECT_FALSE(exists(dir / "new"));
}

TEST_F(Handles, OptionsBecomeOpenFlags) {
  writeTextFile(dir / "f", "0123456789");
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);

  auto readOnly = openId(dir / "f", {{"read", true}});
  EXPECT_TRUE(isError(handle("handle-writeFile", readOnly, {{"data", base64Encode("x")}}), "EIO",
                      "Bad file descriptor (os error 9)"));
  // The refused write did not move the offset, so the whole file is still read.
  EXPECT_EQ(readHandle(readOnly), "0123456789");

  // Without "noFollow" the link is followed, and the append lands at the end of its target.
  auto appending = openId(dir / "link", {{"append", true}, {"write", true}});
  EXPECT_TRUE(isNullResult(handle("handle-writeFile", appending, {{"data", base64Encode("ab")}})));
  EXPECT_EQ(readTextFile(dir / "f"), "0123456789ab");
  EXPECT_TRUE(isError(handle("handle-readFile", appending), "EIO"));

  auto truncating = openId(dir / "f", {{"write", true}, {"truncate", true}});
  EXPECT_EQ(readTextFile(dir / "f"), "");
  // 384 is 0600 in octal and 65536 is a bit far above the permission bits, which must be dropped.
  // The mask 027 takes nothing from 0600.
  auto created = openId(dir / "new", {{"write", true}, {"create", true}, {"mode", 65536 + 384}});
  EXPECT_EQ(permissionBits(dir / "new"), 0600u);
  // "createNew" lifts the ban on append with truncate. No mode is sent, so the default 0666 less
  // the mask 027 gives 0640.
  auto createdNew = openId(dir / "new2", {{"append", true}, {"truncate", true}, {"createNew", true}});
  EXPECT_TRUE(exists(dir / "new2"));
  EXPECT_EQ(permissionBits(dir / "new2"), 0666 & ~kUmask);

  EXPECT_TRUE(isError(open(dir / "new", {{"write", true}, {"createNew", true}}), "EEXIST"));
  EXPECT_TRUE(isError(open(dir / "link", {{"read", true}, {"noFollow", true}}), "ELOOP"));
  EXPECT_TRUE(isError(open(dir / "missing", {{"write", true}}), "ENOENT"));
  EXPECT_TRUE(isError(open(dir.path(), {{"write", true}}), "EISDIR"));

  // Without O_NONBLOCK this open would wait for a writer forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = openId(dir / "fifo", {{"read", true}, {"nonBlock", true}});
  EXPECT_NE(fifo, 0u);

  for (auto id : {readOnly, appending, truncating, created, createdNew, fifo})
    EXPECT_TRUE(isNullResult(handle("handle-close", id)));
}

TEST_F(Handles, ReadWriteStatAndSyncShareTheOffset) {
  writeTextFile(dir / "f", "hello world");
  auto id = openId(dir / "f", {{"read", true}, {"write", true}});
  // Overwrites bytes 0 to 4 and leaves the offset at 5, so the next read starts at the space. That
  // read ends at 11, where "!" is then added.
  EXPECT_TRUE(isNullResult(handle("handle-writeFile", id, {{"data", base64Encode("HELLO")}})));
  EXPECT_EQ(readHandle(id), " world");
  EXPECT_EQ(readHandle(id), "");
  EXPECT_TRUE(isNullResult(handle("handle-writeFile", id, {{"data", base64Encode("!")}})));
  // Empty data is a valid write of nothing, while text that is not base64 and a missing member are
  // errors. None of the three changes the file.
  EXPECT_TRUE(isNullResult(handle("handle-writeFile", id, {{"data", ""}})));
  EXPECT_TRUE(isError(handle("handle-writeFile", id, {{"data", "!"}}), "EINVAL", "Invalid base64 bytes"));
  EXPECT_TRUE(isError(handle("handle-writeFile", id), "EINVAL", "Missing string argument"));
  EXPECT_TRUE(isNullResult(handle("handle-sync", id)));
  EXPECT_EQ(readTextFile(dir / "f"), "HELLO world!");

  auto record = resultOf(handle("handle-stat", id));
  auto byPath = resultOf(fsPath("stat", dir / "f"));
  EXPECT_EQ(record, byPath);
  EXPECT_EQ(record.at("size").to_number<std::uint64_t>(), 12u);
  // The handle keeps describing the open file after its name is gone.
  ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
  EXPECT_EQ(resultOf(handle("handle-stat", id)).at("nlink").to_number<std::uint64_t>(), 0u);
  EXPECT_TRUE(isNullResult(handle("handle-close", id)));
}

TEST_F(Handles, ReadFileOverTheLimitConsumesTheAllowance) {
  constexpr off_t kLimit = off_t{64} << 20;
  int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Writing past the end leaves a hole, so the file is 64 MiB + 5 bytes long without that much
  // data being written. "tail" starts right behind the limit plus one byte, which is exactly what
  // the failing read takes.
  ASSERT_EQ(::pwrite(fd, "tail", 4, kLimit + 1), 4);
  ::close(fd);
  auto id = openId(dir / "big", {{"read", true}});
  EXPECT_TRUE(isError(handle("handle-readFile", id), "EINVAL", "File exceeds the 64 MiB limit"));
  // 64 MiB + 1 bytes are gone; the rest follows.
  EXPECT_EQ(readHandle(id), "tail");
  EXPECT_TRUE(isNullResult(handle("handle-close", id)));
}

}  // namespace
}  // namespace korvel::test
