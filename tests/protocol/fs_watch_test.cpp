// "watch": change events of a request that stays in flight until it is
// cancelled, the loop ends or the watched directory goes away; each way the
// reply comes after the last event.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "agent_process.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using Paths = std::set<std::string>;

std::chrono::milliseconds patience() { return std::chrono::milliseconds(60000) * timeScale(); }

void makeDirs(const std::string& path) { ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0); }

class WatchTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kWatch = 1;

  void SetUp() override {
    agent_.hello();
    baselineDescriptors_ = descriptorCount(agent_.pid());
  }

  void TearDown() override {
    if (!ended_) {
      agent_.cancel(kWatch);
      (void)agent_.replyFor(kWatch);
    }
    if (baselineDescriptors_ >= 0) {
      EXPECT_EQ(descriptorCount(agent_.pid()), baselineDescriptors_) << "the watch left a descriptor open";
    }
  }

  // Starts the watch and waits for its first event, after which every change
  // is reported.
  boost::json::object start(boost::json::object members = {{"recursive", true}}) {
    members["path"] = dir_.path();
    agent_.request(kWatch, fsRequest("watch", std::move(members)));
    auto first = next();
    EXPECT_EQ(first["kind"], "change") << boost::json::serialize(first);
    return first;
  }

  // The next line of the watch: an event, or its reply.
  boost::json::object next() {
    auto line = agent_.readLine(patience());
    if (!line) {
      ADD_FAILURE() << "no line from the watch";
      return {};
    }
    auto object = boost::json::parse(*line).as_object();
    EXPECT_EQ(object["id"], kWatch) << *line;
    if (object["kind"] == "change") {
      EXPECT_TRUE(object["overflow"].is_bool()) << *line;
      Paths once;
      for (const auto& path : object["changes"].as_array())
        EXPECT_TRUE(once.insert(std::string(path.as_string())).second) << "twice in one event: " << *line;
      EXPECT_LE(once.size(), 1000u);
    } else {
      ended_ = true;
    }
    return object;
  }

  // Gathers the changed paths until every one of expected was among them;
  // the paths reported meanwhile, all of them.
  Paths gather(const Paths& expected) {
    Paths seen;
    auto missing = [&] {
      for (const auto& path : expected)
        if (seen.count(path) == 0) return true;
      return false;
    };
    while (missing()) {
      auto event = next();
      if (event["kind"] != "change") {
        ADD_FAILURE() << "the watch ended: " << boost::json::serialize(event);
        break;
      }
      EXPECT_FALSE(event["overflow"].as_bool());
      for (const auto& path : event["changes"].as_array()) seen.insert(std::string(path.as_string()));
    }
    return seen;
  }

  // The reply, after whatever events come before it.
  boost::json::object reply() {
    for (;;) {
      auto line = next();
      if (line["kind"] != "change") return line;
    }
  }

  std::string at(const std::string& relative) const { return dir_ / relative; }

  TempDir dir_;
  AgentProcess agent_;
  int baselineDescriptors_ = 0;
  bool ended_ = false;
};

// Each change, in the watched directory and five levels below it.
TEST_F(WatchTest, ReportsCreateModifyRemoveAndRenameAtTheTopAndFiveLevelsDown) {
  const std::string deep = "1/2/3/4/5";
  makeDirs(at(deep));
  for (const std::string& base : {std::string(), deep + "/"}) {
    writeTextFile(at(base + "old"), "x");
    writeTextFile(at(base + "removed"), "x");
  }
  EXPECT_EQ(start()["changes"].as_array().size(), 0u);
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> change;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"create", [&](const std::string& b) { writeTextFile(at(b + "new"), "x"); }, {"new"}},
      {"modify", [&](const std::string& b) { std::ofstream(at(b + "old"), std::ios::app) << "more"; }, {"old"}},
      {"chmod", [&](const std::string& b) { ASSERT_EQ(::chmod(at(b + "old").c_str(), 0600), 0); }, {"old"}},
      {"remove", [&](const std::string& b) { ASSERT_EQ(::unlink(at(b + "removed").c_str()), 0); }, {"removed"}},
      {"rename", [&](const std::string& b) { ASSERT_EQ(::rename(at(b + "old").c_str(), at(b + "renamed").c_str()), 0); },
       {"old", "renamed"}},
      {"mkdir", [&](const std::string& b) { ASSERT_EQ(::mkdir(at(b + "made").c_str(), 0700), 0); }, {"made"}},
  };
  for (const std::string& base : {std::string(), deep + "/"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in '" + base + "'");
      c.change(base);
      Paths expected;
      for (const auto& p : c.paths) expected.insert(base + p);
      for (const auto& path : gather(expected))
        EXPECT_TRUE(path.starts_with(base)) << path << " changed, nothing else did";
    }
  }
}

// A directory made and filled before its watch could be added, or moved in
// whole: everything in it is reported, and it is watched from then on.
TEST_F(WatchTest, ReportsWhatANewDirectoryHoldsAndWatchesIt) {
  TempDir outside;
  makeDirs(outside / "tree/a/b");
  writeTextFile(outside / "tree/a/b/file", "x");
  start();
  ASSERT_EQ(std::system(("mkdir -p '" + at("made/a/b/c") + "' && echo x > '" + at("made/a/b/c/file") + "'").c_str()),
            0);
  gather({"made", "made/a", "made/a/b", "made/a/b/c", "made/a/b/c/file"});
  ASSERT_EQ(::rename((outside / "tree").c_str(), at("moved").c_str()), 0);
  gather({"moved", "moved/a", "moved/a/b", "moved/a/b/file"});
  writeTextFile(at("moved/a/b/later"), "x");
  writeTextFile(at("made/a/b/c/later"), "x");
  gather({"moved/a/b/later", "made/a/b/c/later"});
}

// A directory renamed within the tree reports under its new name; moved
// out, nothing of it is reported any more.
TEST_F(WatchTest, FollowsADirectoryRenamedOrMovedAway) {
  TempDir outside;
  makeDirs(at("dir/sub"));
  start();
  ASSERT_EQ(::rename(at("dir").c_str(), at("renamed").c_str()), 0);
  gather({"dir", "renamed"});
  writeTextFile(at("renamed/sub/file"), "x");
  gather({"renamed/sub/file"});
  ASSERT_EQ(::rename(at("renamed").c_str(), (outside / "away").c_str()), 0);
  gather({"renamed"});
  writeTextFile(outside / "away/sub/file2", "x");
  writeTextFile(at("marker"), "x");
  auto seen = gather({"marker"});
  EXPECT_EQ(seen, Paths{"marker"});
}

TEST_F(WatchTest, ExcludedPrefixesAreNotReported) {
  makeDirs(at(".git/objects/ab"));
  makeDirs(at("keep"));
  start({{"recursive", true}, {"exclude", boost::json::array{".git/objects/", "build"}}});
  writeTextFile(at(".git/objects/ab/blob"), "x");
  writeTextFile(at(".git/objects/new"), "x");
  ASSERT_EQ(::mkdir(at("build").c_str(), 0700), 0);
  writeTextFile(at("build/out"), "x");
  writeTextFile(at(".git/objects-old"), "x");  // a prefix counts whole names
  writeTextFile(at(".git/index"), "x");
  writeTextFile(at("keep/file"), "x");
  writeTextFile(at("marker"), "x");
  for (const auto& path : gather({".git/objects-old", ".git/index", "keep/file", "marker"}))
    EXPECT_TRUE(!path.starts_with(".git/objects/") && !path.starts_with("build")) << path << " was excluded";
}

TEST_F(WatchTest, WithoutRecursiveOnlyTheDirectorysOwnEntriesCount) {
  makeDirs(at("sub/deeper"));
  start({});  // "recursive" absent: false, as for every flag
  writeTextFile(at("sub/file"), "x");
  writeTextFile(at("sub/deeper/file"), "x");
  ASSERT_EQ(::mkdir(at("new").c_str(), 0700), 0);
  writeTextFile(at("new/file"), "x");
  writeTextFile(at("top"), "x");
  for (const auto& path : gather({"new", "top"})) EXPECT_EQ(path.find('/'), std::string::npos) << path;
}

// The kernel's queue of inotify events holds max_queued_events; an agent
// stopped while more changes happen finds it overflowed. The watch says so
// and goes on, watching even the directories made meanwhile.
TEST_F(WatchTest, AnOverflowOfTheSystemsQueueIsReportedAndTheWatchGoesOn) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit > 200000) GTEST_SKIP() << "no inotify queue small enough to fill";
  start();
  ASSERT_EQ(::kill(agent_.pid(), SIGSTOP), 0);
  makeDirs(at("during"));
  std::string name = at("f");
  const std::size_t stem = name.size();
  for (long i = 0; i <= limit; ++i) {
    name.resize(stem);
    name += std::to_string(i);
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::kill(agent_.pid(), SIGCONT), 0);

  for (;;) {
    auto event = next();
    ASSERT_EQ(event["kind"], "change");
    if (event["overflow"].as_bool()) {
      EXPECT_EQ(event["changes"].as_array().size(), 0u);
      break;
    }
  }
  // Events of the changes before may still come, and a change made while
  // one more overflow is gathered is covered by that overflow: each marker
  // is made anew until one is reported.
  for (int marker = 0;; ++marker) {
    const std::string path = "during/after" + std::to_string(marker);
    writeTextFile(at(path), "x");
    bool seen = false, overflowed = false;
    while (!seen && !overflowed) {
      auto event = next();
      ASSERT_EQ(event["kind"], "change");
      overflowed = event["overflow"].as_bool();
      for (const auto& changed : event["changes"].as_array()) seen = seen || changed.as_string() == path;
    }
    if (seen) break;
  }
}

TEST_F(WatchTest, ACancelEndsItAfterTheLastEvent) {
  start();
  writeTextFile(at("file"), "x");
  agent_.cancel(kWatch);
  Paths seen;
  boost::json::object last;
  for (last = next(); last["kind"] == "change"; last = next())
    for (const auto& path : last["changes"].as_array()) seen.insert(std::string(path.as_string()));
  EXPECT_EQ(boost::json::serialize(last), R"({"code":"aborted","id":1,"kind":"error","message":"Git operation was aborted"})");
  EXPECT_FALSE(agent_.readLine(200ms)) << "nothing after the reply";
  // The file's change was gathered before the cancel was seen, or not at
  // all: either way it is not lost from an event after the reply.
  EXPECT_LE(seen.size(), 1u);
}

TEST_F(WatchTest, TheEndOfInputEndsItAndTheAgent) {
  start();
  writeTextFile(at("file"), "x");
  gather({"file"});
  agent_.closeInput();
  EXPECT_EQ(reply()["code"], "aborted");
  EXPECT_EQ(agent_.exitCode(std::chrono::duration_cast<std::chrono::milliseconds>(patience())), 0);
  baselineDescriptors_ = -1;  // the agent is gone
}

TEST_F(WatchTest, AStopSignalEndsItAsTheEndOfInputDoes) {
  start();
  ASSERT_EQ(::kill(agent_.pid(), SIGTERM), 0);
  EXPECT_EQ(reply()["code"], "aborted");
  auto status = agent_.wait(std::chrono::duration_cast<std::chrono::milliseconds>(patience()));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  baselineDescriptors_ = -1;
}

TEST_F(WatchTest, TheWatchedDirectoryRemovedEndsItWithENOENT) {
  makeDirs(at("watched/sub"));
  writeTextFile(at("watched/sub/file"), "x");
  agent_.request(kWatch, fsRequest("watch", {{"path", at("watched")}, {"recursive", true}}));
  next();
  ASSERT_EQ(std::system(("rm -r '" + at("watched") + "'").c_str()), 0);
  auto last = reply();
  EXPECT_EQ(last["code"], "ENOENT") << boost::json::serialize(last);
  EXPECT_TRUE(isSystemErrorMessage(last["message"].as_string(), ENOENT)) << last["message"];
}

TEST_F(WatchTest, TheWatchedDirectoryMovedAwayEndsItToo) {
  TempDir outside;
  makeDirs(at("watched"));
  agent_.request(kWatch, fsRequest("watch", {{"path", at("watched")}}));
  next();
  ASSERT_EQ(::rename(at("watched").c_str(), (outside / "moved").c_str()), 0);
  EXPECT_EQ(reply()["code"], "ENOENT");
}

TEST_F(WatchTest, ANameThatIsNotUtf8EndsItAsItFailsAReaddir) {
  if (!takesNonUtf8Names(dir_.path())) GTEST_SKIP() << "the file system refuses names that are not UTF-8";
  start();
  writeTextFile(at("bad\xff"), "x");
  EXPECT_EQ(boost::json::serialize(reply()),
            R"({"code":"EINVAL","id":1,"kind":"error","message":"Filename is not UTF-8"})");
}

TEST_F(WatchTest, StartErrors) {
  writeTextFile(at("file"), "x");
  struct Case {
    boost::json::object members;
    const char* code;
    const char* message;  // nullptr: the system's message for the code
  };
  const Case cases[] = {
      {{{"path", at("missing")}}, "ENOENT", nullptr},
      {{{"path", at("file")}}, "ENOTDIR", nullptr},
      {{{"path", "relative"}}, "EINVAL", "Choose an absolute path without control characters"},
      {{{"path", dir_.path()}, {"exclude", "build"}}, "EINVAL", "Invalid exclude list"},
      {{{"path", dir_.path()}, {"exclude", boost::json::array{"ok", 3}}}, "EINVAL", "Invalid exclude prefix"},
      {{{"path", dir_.path()}, {"exclude", boost::json::array{""}}}, "EINVAL", "Invalid exclude prefix"},
      {{{"path", dir_.path()}, {"exclude", boost::json::array{"/abs"}}}, "EINVAL", "Invalid exclude prefix"},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.members));
    auto reply = agent_.call(id++, fsRequest("watch", c.members));
    EXPECT_EQ(reply["code"], c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(reply["message"], c.message);
    } else {
      EXPECT_TRUE(isSystemErrorMessage(reply["message"].as_string(), c.code == std::string("ENOENT") ? ENOENT : ENOTDIR));
    }
  }
  ended_ = true;
}

// The system's limit of watches, lowered for the agent alone: a user
// namespace of its own has its own limit of inotify watches below the
// machine's. Reached at the start, the watch fails and names the setting;
// reached by a directory made later, that directory cannot be watched,
// which is an overflow.
class WatchLimitTest : public ::testing::Test {
 protected:
  static bool namespacesWork() {
    return std::system("unshare --user --map-root-user sh -c 'echo 3 > /proc/sys/user/max_inotify_watches' "
                       ">/dev/null 2>&1") == 0;
  }
  // The agent in a namespace where three inotify watches may exist.
  static AgentOptions limited() {
    AgentOptions options;
    options.arguments = {"--user", "--map-root-user", "sh", "-c",
                         "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\"", options.executable};
    options.executable = "/usr/bin/unshare";
    return options;
  }
  TempDir dir_;
};

TEST_F(WatchLimitTest, ReachedAtTheStartFailsNamingTheSetting) {
  if (!namespacesWork()) GTEST_SKIP() << "no user namespace with a limit of its own";
  for (const char* sub : {"a", "b", "c", "d"}) makeDirs(dir_ / sub);
  AgentProcess agent(limited());
  agent.hello();
  auto reply = agent.call(1, fsRequest("watch", {{"path", dir_.path()}, {"recursive", true}}));
  EXPECT_EQ(reply["code"], "EIO") << boost::json::serialize(reply);
  const std::string message(reply["message"].as_string());
  EXPECT_TRUE(message.find("(os error " + std::to_string(ENOSPC) + ")") != std::string::npos) << message;
  EXPECT_TRUE(message.find("fs.inotify.max_user_watches") != std::string::npos) << message;
}

TEST_F(WatchLimitTest, ADirectoryThatCannotBeWatchedIsAnOverflow) {
  if (!namespacesWork()) GTEST_SKIP() << "no user namespace with a limit of its own";
  makeDirs(dir_ / "a");
  AgentProcess agent(limited());
  agent.hello();
  agent.request(1, fsRequest("watch", {{"path", dir_.path()}, {"recursive", true}}));
  auto first = agent.readJson(patience()).as_object();
  ASSERT_EQ(first["kind"], "change") << boost::json::serialize(first);
  EXPECT_FALSE(first["overflow"].as_bool());  // two watches of three
  makeDirs(dir_ / "b");
  makeDirs(dir_ / "c");
  for (;;) {
    auto event = agent.readJson(patience()).as_object();
    ASSERT_EQ(event["kind"], "change") << boost::json::serialize(event);
    if (event["overflow"].as_bool()) break;
  }
  agent.cancel(1);
  EXPECT_EQ(agent.replyFor(1)["code"], "aborted");
}

// A watch is one of the 128 in flight: with 127 requests blocked beside it
// the table is full, a 129th request ends the loop, and the watch is
// answered like the others.
TEST_F(WatchTest, CountsAmongTheRequestsInFlight) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start();
  const std::size_t idle = threadCount(agent_.pid());
  for (std::uint64_t id = 2; id <= 128; ++id) agent_.request(id, fsRequest("readFile", {{"path", fifo}}));
  const auto started = std::chrono::steady_clock::now() + patience();
  while (threadCount(agent_.pid()) < idle + 127) {
    ASSERT_LT(std::chrono::steady_clock::now(), started);
    std::this_thread::sleep_for(10ms);
  }
  writeTextFile(at("while-full"), "x");
  gather({"while-full"});
  agent_.request(500, {{"operation", "x"}});  // the 129th: the loop ends
  // Reads are released only once the first reply shows that the loop has
  // ended: a release before could make room for the 129th request.
  std::set<std::uint64_t> answered;
  const auto deadline = std::chrono::steady_clock::now() + patience();
  while (answered.size() < 128) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << answered.size() << " of 128 answered";
    if (!answered.empty()) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets blocked reads end
      if (fd >= 0) ::close(fd);
    }
    while (auto line = agent_.readLine(200ms)) {
      auto reply = boost::json::parse(*line).as_object();
      const auto id = reply["id"].to_number<std::uint64_t>();
      if (id == kWatch && reply["kind"] == "change") continue;
      if (id == kWatch) {
        EXPECT_EQ(reply["code"], "aborted") << *line;
      }
      EXPECT_TRUE(answered.insert(id).second) << *line;
    }
  }
  EXPECT_EQ(answered.count(500), 0u);
  EXPECT_EQ(agent_.exitCode(), 0);
  ended_ = true;
  baselineDescriptors_ = -1;
}

}  // namespace
}  // namespace korvel::test
