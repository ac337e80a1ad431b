// What the agent must never do whatever the host or another process does:
// hand git descriptors beyond 0 to 2, follow a symbolic link out of a tree it
// removes, move entries into a destination other than the one verified, or
// let a request override git's credentials or executable.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs_fixture.hpp"
#include "git_fixture.hpp"
#include "names.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

std::size_t entryCount(const std::string& path) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

void makeFiles(const std::string& dir, int count, const std::string& prefix) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) writeTextFile(dir + "/" + prefix + std::to_string(i), prefix + std::to_string(i));
}

// Files that no removal in another tree may touch.
class Sentinels {
 public:
  explicit Sentinels(std::string dir) : dir_(std::move(dir)) {
    makeFiles(dir_, 20, "keep-");
    makeFiles(dir_ + "/sub", 5, "deep-");
  }
  bool intact() const {
    for (int i = 0; i < 20; ++i)
      if (readTextFile(dir_ + "/keep-" + std::to_string(i)) != numbered("keep-", i)) return false;
    for (int i = 0; i < 5; ++i)
      if (readTextFile(dir_ + "/sub/deep-" + std::to_string(i)) != numbered("deep-", i)) return false;
    return true;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Runs step over and over on its own thread until destroyed.
class Racer {
 public:
  explicit Racer(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_.load()) step();
        }) {}
  ~Racer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Security, GitSeesOnlyTheStandardDescriptors) {
  TempDir dir;
  // A careless host hands the agent a descriptor without close-on-exec;
  // it must not reach git either.
  struct Inherited {
    int fd = ::open("/dev/null", O_RDONLY);
    ~Inherited() { ::close(fd); }
  } inherited;
  ASSERT_GE(inherited.fd, 3);
  AgentProcess agent;
  agent.hello();
  // Open handles and a run in flight give the agent descriptors of its own
  // while the other runs start.
  for (int i = 0; i < 3; ++i) {
    writeTextFile(dir / (numbered("h", i)), "x");
    auto reply = agent.call(100 + i, fsRequest("open", {{"path", dir / (numbered("h", i))}, {"read", true}}));
    ASSERT_EQ(textOf(reply, "kind"), "result") << boost::json::serialize(reply);
  }
  agent.request(1, gitRequest(dir.path(), {"-c", "alias.nap=!sleep 300", "nap"}, {{"stdin", base64Encode("unread")}}));

  const auto shell = shellDescriptorListing();
  struct Case {
    const char* lister;
    boost::json::array args;
    std::string expected;
    int runs;  // started together, besides the one into a handle
  };
  const Case cases[] = {
      // The alias's shell: everything git was given passes on to it, while
      // git's own pipe for watching the start of the alias (open without
      // close-on-exec for a moment) does not.
      {"the alias's shell", {"-c", "alias.fds=!" + shell.command, "fds"}, shell.onlyStandardStreams, 8},
      // A command without shell syntax is started by git itself, without
      // sh; ls lists its own descriptors, the directory it reads among them.
      {"a command git starts itself", {"-c", "alias.fds=!ls", "fds", "/dev/fd/"}, shell.lsOfItsOwn, 1},
  };
  std::uint64_t id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lister);
    const std::string outPath = dir / numbered("out-", static_cast<long>(id));
    auto out = agent.call(id++, fsRequest("open", {{"path", outPath}, {"write", true}, {"create", true}}));
    ASSERT_EQ(textOf(out, "kind"), "result") << boost::json::serialize(out);
    const std::uint64_t first = id;
    for (int i = 0; i < c.runs; ++i) agent.request(id++, gitRequest(dir.path(), c.args));
    const std::uint64_t intoHandle = id++;
    agent.request(intoHandle, gitRequest(dir.path(), c.args, {{"stdoutFile", out.at("value")}}));
    for (std::uint64_t run = first; run < intoHandle; ++run)
      EXPECT_EQ(stdoutOf(agent.replyFor(run)), c.expected) << "run " << run;
    EXPECT_EQ(stdoutOf(agent.replyFor(intoHandle)), "");
    EXPECT_EQ(readTextFile(outPath), c.expected);
  }

  agent.cancel(1);
  EXPECT_TRUE(isError(agent.replyFor(1), "aborted"));
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST(Security, RecursiveRmStaysInsideItsTreeWhileDirectoriesTurnIntoLinks) {
  TempDir dir;
  Sentinels outside(dir / "outside");
  AgentProcess agent;
  agent.hello();
  constexpr int kRounds = 20, kDirs = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tree = dir / (numbered("tree-", round));
    for (int d = 0; d < kDirs; ++d) makeFiles(tree + "/d" + std::to_string(d), 150, "f");
    boost::json::object reply;
    {
      // Each directory of the tree keeps turning into a link to the
      // sentinels and back while the agent removes the tree.
      int d = 0;
      Racer racer([&] {
        std::string path = tree + "/d" + std::to_string(d), aside = path + ".aside";
        d = (d + 1) % kDirs;
        if (::rename(path.c_str(), aside.c_str()) != 0) return;
        if (::symlink(outside.path().c_str(), path.c_str()) == 0) {
          sched_yield();
          ::unlink(path.c_str());
        }
        ::rename(aside.c_str(), path.c_str());
      });
      reply = agent.call(round + 1, fsRequest("rm", {{"path", tree}, {"recursive", true}}));
    }
    // Whether the removal finished or met a vanished entry, it never
    // reached through a link.
    ASSERT_TRUE(outside.intact()) << "round " << round << ": " << boost::json::serialize(reply);
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
  }
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

class InstallDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.hello();
    makeFiles(source, 0, "");
    makeFiles(destination, 0, "");
    makeFiles(decoy, 0, "");
  }

  // The identity as the host learns it: from a "stat" reply.
  boost::json::object identityOf(const std::string& path) {
    auto reply = agent.call(nextId++, fsRequest("stat", {{"path", path}}));
    const auto& value = reply.at("value").as_object();
    return {{"dev", value.at("dev")}, {"ino", value.at("ino")}};
  }
  boost::json::object install(const boost::json::object& identity) {
    return agent.call(nextId++, fsRequest("installDirectory",
                                          {{"path", source}, {"destination", destination}, {"identity", identity}}));
  }

  TempDir dir;
  AgentProcess agent;
  std::uint64_t nextId = 1;
  const std::string source = dir / "source";
  const std::string destination = dir / "destination";
  const std::string aside = dir / "destination.aside";
  const std::string decoy = dir / "decoy";
};

TEST_F(InstallDirectory, RefusesADestinationSwappedAfterItsStat) {
  // A final link fails the open without following it: macOS says ELOOP,
  // Linux (O_DIRECTORY checked first) ENOTDIR.
  struct Case {
    std::string name;
    std::function<void()> swap;
    std::set<std::string> codes;
  };
  const Case cases[] = {
      {"link to another directory",
       [&] {
         std::filesystem::rename(destination, aside);
         std::filesystem::create_directory_symlink(decoy, destination);
       },
       {"ELOOP", "ENOTDIR"}},
      {"link to the same directory",
       [&] {
         std::filesystem::rename(destination, aside);
         std::filesystem::create_directory_symlink(aside, destination);
       },
       {"ELOOP", "ENOTDIR"}},
      {"another directory",
       [&] {
         std::filesystem::rename(destination, aside);
         std::filesystem::rename(decoy, destination);
       },
       {"EINVAL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeFiles(source, 3, "entry-");
    auto identity = identityOf(destination);
    c.swap();
    auto reply = install(identity);
    EXPECT_EQ(textOf(reply, "kind"), "error");
    EXPECT_EQ(c.codes.count(std::string(textOf(reply, "code"))), 1u) << boost::json::serialize(reply);
    if (c.codes.count("EINVAL") != 0) {
      EXPECT_EQ(textOf(reply, "message"), "The destination folder changed during setup");
    }
    EXPECT_EQ(entryCount(source), 3u);
    EXPECT_EQ(entryCount(aside), 0u);
    EXPECT_EQ(entryCount(destination), 0u);
    EXPECT_EQ(entryCount(decoy), 0u);
    // Back to the starting layout.
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    if (std::filesystem::exists(destination)) std::filesystem::rename(destination, decoy);
    std::filesystem::create_directory(decoy, ec);
    std::filesystem::rename(aside, destination);
    std::filesystem::remove_all(source);
    std::filesystem::create_directory(source);
  }
}

TEST_F(InstallDirectory, NeverMovesIntoASwappedDestinationDuringTheMoves) {
  constexpr int kRounds = 10, kEntries = 300;
  for (int round = 0; round < kRounds; ++round) {
    makeFiles(source, kEntries, numbered("r", round) + "-");
    auto identity = identityOf(destination);
    boost::json::object reply;
    {
      // The destination path keeps turning into a link to the decoy, or
      // into the decoy itself, and back.
      bool viaLink = true;
      Racer racer([&] {
        if (::rename(destination.c_str(), aside.c_str()) != 0) return;
        if (viaLink) {
          if (::symlink(decoy.c_str(), destination.c_str()) == 0) {
            sched_yield();
            ::unlink(destination.c_str());
          }
        } else if (::rename(decoy.c_str(), destination.c_str()) == 0) {
          sched_yield();
          ::rename(destination.c_str(), decoy.c_str());
        }
        ::rename(aside.c_str(), destination.c_str());
        viaLink = !viaLink;
      });
      reply = install(identity);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + boost::json::serialize(reply));
    ASSERT_EQ(entryCount(decoy), 0u);
    // Every entry is still in the source or in the verified directory.
    EXPECT_EQ(entryCount(source) + entryCount(destination), static_cast<std::size_t>(kEntries * (round + 1)));
  }
}

TEST(Security, CredentialAndExecutableOverridesAreAlwaysRefused) {
  TempDir dir;
  AgentProcess agent;
  agent.hello();
  const boost::json::value values[] = {false, true, 0, 1, "", "x", boost::json::object{}, boost::json::array{},
                                       boost::json::object{{"username", "u"}, {"password", "p"}}};
  std::uint64_t id = 1;
  for (const char* key : {"httpAuthentication", "executable"}) {
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(key) + " = " + boost::json::serialize(value));
      // Were git started, it would create the repository.
      const std::string repo = dir / (numbered("never-", id));
      auto reply = agent.call(id++, gitRequest(dir.path(), {"init", "-q", repo}, {{key, value}}));
      EXPECT_TRUE(isError(reply, "EINVAL", "Remote credential and executable overrides are forbidden"));
      EXPECT_FALSE(exists(repo));
    }
  }
  // null counts as absent: the same run goes ahead.
  const std::string repo = dir / "made";
  auto reply = agent.call(id++, gitRequest(dir.path(), {"init", "-q", repo},
                                           {{"httpAuthentication", nullptr}, {"executable", nullptr}}));
  ASSERT_EQ(textOf(reply, "kind"), "result") << boost::json::serialize(reply);
  EXPECT_EQ(reply.at("value").at("exitCode"), 0);
  EXPECT_TRUE(exists(repo + "/.git"));
}

// The directory of the git the tests themselves find: the first absolute
// PATH entry that holds an executable git.
std::string systemGitDirectory() {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t colon = rest.find(':', start);
    if (colon == std::string::npos) colon = rest.size();
    std::string entry = rest.substr(start, colon - start);
    if (!entry.empty() && entry[0] == '/' && ::access((entry + "/git").c_str(), X_OK) == 0) return entry;
    start = colon + 1;
  }
  return {};
}

// A git planted in dir and in dir/bin, as a clone could bring: run, it
// would leave a mark. Returns the mark's path.
std::string plantGit(const std::string& dir) {
  const std::string mark = dir + "/planted-git-ran";
  const std::string planted = "#!/bin/sh\ntouch '" + mark + "'\necho 'git version planted'\n";
  std::filesystem::create_directories(dir + "/bin");
  for (const std::string& file : {dir + "/git", dir + "/bin/git"}) {
    writeTextFile(file, planted);
    ::chmod(file.c_str(), 0755);
  }
  return mark;
}

struct SearchCase {
  std::string path;
  std::string expected;  // the reply's error, or "(result)"
};

// "git --version" in repo under each case's PATH, the agent started in
// agentDirectory (the tests' own working directory when empty): the system
// git answers, or none is found; the planted one never runs.
void expectThePlantedGitNeverRuns(const GitRepo& repo, const std::string& mark, const std::string& agentDirectory,
                                  const std::vector<SearchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH " + c.path);
    AgentOptions options{.env = {{"PATH", c.path}}};
    if (!agentDirectory.empty()) options.shellPrelude = "cd '" + agentDirectory + "'";
    AgentProcess agent(options);
    auto reply = agent.call(1, gitRequest(repo.path(), {"--version"}));
    ASSERT_EQ(errorOf(reply), c.expected);
    if (c.expected == "(result)") {
      EXPECT_EQ(stdoutOf(reply).rfind("git version ", 0), 0U) << stdoutOf(reply);
      EXPECT_EQ(stdoutOf(reply).find("planted"), std::string::npos) << stdoutOf(reply);
    }
    EXPECT_FALSE(exists(mark));
  }
}

TEST(Security, GitIsNeverTakenFromTheRepositoryThroughARelativeSearchPathEntry) {
  GitRepo repo;
  const std::string systemGit = systemGitDirectory();
  ASSERT_FALSE(systemGit.empty()) << "no git on the tests' PATH";
  const std::string mark = plantGit(repo.path());
  expectThePlantedGitNeverRuns(repo, mark, "",
                               {
                                   {".:" + systemGit, "(result)"},
                                   {":" + systemGit, "(result)"},
                                   {"bin:" + systemGit, "(result)"},
                                   {systemGit + ":", "(result)"},
                                   // Only relative entries: no git at all.
                                   {".", "git-not-found: Git is not installed"},
                                   {"::bin", "git-not-found: Git is not installed"},
                               });
}

// The same entries, with the planted git in the agent's own working
// directory instead, which a relative entry would find before the child
// changes into "cwd" (a search that resolved entries from where the agent
// runs, say).
TEST(Security, GitIsNeverTakenFromTheAgentsWorkingDirectoryThroughARelativeSearchPathEntry) {
  GitRepo repo;
  TempDir home;
  const std::string systemGit = systemGitDirectory();
  ASSERT_FALSE(systemGit.empty()) << "no git on the tests' PATH";
  const std::string mark = plantGit(home.path());
  expectThePlantedGitNeverRuns(repo, mark, home.path(),
                               {
                                   {"bin:" + systemGit, "(result)"},
                                   {".:" + systemGit, "(result)"},
                                   {"bin", "git-not-found: Git is not installed"},
                                   {"bin:.:", "git-not-found: Git is not installed"},
                               });
}

}  // namespace
}  // namespace korvel::test
