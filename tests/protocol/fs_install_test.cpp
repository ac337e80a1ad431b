// "installDirectory": the destination is verified once and every entry is
// moved relative to that verified directory, never over an existing name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

class Install : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "dst").c_str(), 0755), 0);
  }
  // The identity as the client learns it: from a "stat" reply.
  boost::json::object identityOf(const std::string& path) {
    auto record = resultOf(fsPath("stat", path));
    return {{"dev", record.at("dev")}, {"ino", record.at("ino")}};
  }
  boost::json::object install(boost::json::value identity, const std::string& source, const std::string& destination) {
    return fs("installDirectory", {{"path", source}, {"destination", destination}, {"identity", identity}});
  }
  boost::json::object install(boost::json::value identity) { return install(identity, dir / "src", dir / "dst"); }
};

std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

TEST_F(Install, MovesEveryEntryAndKeepsTheEmptySource) {
  EXPECT_TRUE(isNullResult(install(identityOf(dir / "dst"))));
  EXPECT_TRUE(namesIn(dir / "dst").empty());

  writeTextFile(dir / "src/file", "f");
  ASSERT_EQ(::mkdir((dir / "src/sub").c_str(), 0755), 0);
  writeTextFile(dir / "src/sub/inner", "i");
  ASSERT_EQ(::symlink("file", (dir / "src/link").c_str()), 0);
  EXPECT_TRUE(isNullResult(install(identityOf(dir / "dst"), dir / "src/", dir / "dst")));
  EXPECT_EQ(readTextFile(dir / "dst/file"), "f");
  EXPECT_EQ(readTextFile(dir / "dst/sub/inner"), "i");
  EXPECT_EQ(readTextFile(dir / "dst/link"), "f");
  EXPECT_TRUE(exists(dir / "src"));
  EXPECT_TRUE(namesIn(dir / "src").empty());

  // A trailing slash on a real destination changes nothing.
  writeTextFile(dir / "src/second", "s");
  EXPECT_TRUE(isNullResult(install(identityOf(dir / "dst"), dir / "src", dir / "dst//")));
  EXPECT_EQ(readTextFile(dir / "dst/second"), "s");
}

TEST_F(Install, ADestinationLinkWithATrailingSlashIsRefused) {
  // The slash would make the open follow the link into the directory it
  // names, whose identity the host may well have sent.
  writeTextFile(dir / "src/file", "f");
  ASSERT_EQ(::symlink((dir / "dst").c_str(), (dir / "link").c_str()), 0);
  for (const char* destination : {"link/", "link//"}) {
    SCOPED_TRACE(destination);
    auto reply = install(identityOf(dir / "dst"), dir / "src", dir / destination);
    EXPECT_TRUE(isError(reply, "ENOTDIR"));
    EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), ENOTDIR)) << textOf(reply, "message");
  }
  EXPECT_EQ(namesIn(dir / "src"), std::vector<std::string>{"file"});
  EXPECT_TRUE(namesIn(dir / "dst").empty());
}

TEST_F(Install, AReplacedDestinationMovesNothing) {
  writeTextFile(dir / "src/file", "f");
  auto identity = identityOf(dir / "dst");
  // A new directory under the old name; the old one stays around so its
  // inode number cannot be handed to the new one.
  ASSERT_EQ(::mkdir((dir / "fresh").c_str(), 0755), 0);
  ASSERT_EQ(::rename((dir / "dst").c_str(), (dir / "old").c_str()), 0);
  ASSERT_EQ(::rename((dir / "fresh").c_str(), (dir / "dst").c_str()), 0);
  EXPECT_TRUE(isError(install(identity), "EINVAL", "The destination folder changed during setup"));

  // A symbolic link to the very directory the identity names is refused at
  // the open: macOS says ELOOP, Linux checks O_DIRECTORY first (ENOTDIR).
  ASSERT_EQ(::rmdir((dir / "dst").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "old").c_str(), (dir / "dst").c_str()), 0);
  auto reply = install(identity);
  EXPECT_TRUE(isError(reply, "ELOOP") || isError(reply, "ENOTDIR")) << boost::json::serialize(reply);

  EXPECT_EQ(namesIn(dir / "src"), std::vector<std::string>{"file"});
  EXPECT_TRUE(namesIn(dir / "old").empty());
}

TEST_F(Install, IdentityMustMatchInBothNumbers) {
  writeTextFile(dir / "src/file", "f");
  auto good = identityOf(dir / "dst");
  const std::uint64_t dev = good.at("dev").to_number<std::uint64_t>();
  const std::uint64_t ino = good.at("ino").to_number<std::uint64_t>();
  const boost::json::value bad[] = {
      nullptr,
      "identity",
      boost::json::object{{"ino", ino}},
      boost::json::object{{"dev", dev}},
      boost::json::object{{"dev", std::to_string(dev)}, {"ino", ino}},
      boost::json::object{{"dev", dev}, {"ino", ino + 1}},
      boost::json::object{{"dev", dev + 1}, {"ino", ino}},
      boost::json::object{{"dev", static_cast<double>(dev)}, {"ino", ino}},
  };
  for (const auto& identity : bad)
    EXPECT_TRUE(isError(install(identity), "EINVAL", "The destination folder changed during setup")) << identity;
  EXPECT_EQ(namesIn(dir / "src"), std::vector<std::string>{"file"});
}

TEST_F(Install, StopsAtAnExistingNameAndKeepsWhatMoved) {
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) writeTextFile(dir / "src/" + name, "new");
  writeTextFile(dir / "dst/c", "old");
  const auto order = namesIn(dir / "src");
  EXPECT_TRUE(isError(install(identityOf(dir / "dst")), "EEXIST"));
  EXPECT_EQ(readTextFile(dir / "dst/c"), "old");
  bool beforeConflict = true;
  for (const auto& name : order) {
    if (name == "c") beforeConflict = false;
    EXPECT_EQ(exists(dir / "dst/" + name), beforeConflict || name == "c") << name;
    EXPECT_EQ(exists(dir / "src/" + name), !beforeConflict) << name;
  }
}

TEST_F(Install, ReadingOrderOfFailures) {
  // The destination is opened before the identity is looked at, and the
  // source is listed only after both.
  EXPECT_TRUE(isError(fs("installDirectory", {{"path", dir / "src"}, {"destination", dir / "missing"}}), "ENOENT"));
  EXPECT_TRUE(isError(install(identityOf(dir / "dst"), dir / "missing", dir / "dst"), "ENOENT"));
  writeTextFile(dir / "file", "");
  EXPECT_TRUE(isError(install(nullptr, dir / "src", dir / "file"), "ENOTDIR"));
  EXPECT_TRUE(isError(fs("installDirectory", {{"destination", dir / "dst"}}), "EINVAL", "Missing string argument"));
  EXPECT_TRUE(isError(fs("installDirectory", {{"path", dir / "src"}, {"destination", "dst"}}), "EINVAL",
                      "Choose an absolute path without control characters"));
}

TEST_F(Install, AnotherFileSystemIsReportedAsEio) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  std::string other = "/dev/shm/korvel-install-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  writeTextFile(other + "/file", "f");
  auto reply = install(identityOf(dir / "dst"), other, dir / "dst");
  ::unlink((other + "/file").c_str());
  ::rmdir(other.c_str());
  EXPECT_TRUE(isError(reply, "EIO"));
  EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), EXDEV)) << boost::json::serialize(reply);
}

}  // namespace
}  // namespace korvel::test
