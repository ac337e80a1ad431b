// A bounded stress run: 20,000 mixed requests against a temporary tree, up
// to 128 in flight, checked one by one (KORVEL_TEST_STRESS_REQUESTS asks for
// another number: the run of an emulated release agent asks for fewer).
// Every request must be answered exactly once and correctly; before end of input the agent may hold no
// descriptor but 0 to 2 and the handles left open; after it, no process of
// any git run may remain and the agent exits with status 0.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "fs_fixture.hpp"
#include "names.hpp"
#include "process_table.hpp"

namespace korvel::test {
namespace {

// 20,000, or what KORVEL_TEST_STRESS_REQUESTS asks for (at least 1).
std::uint64_t requestCount() {
  const char* text = std::getenv("KORVEL_TEST_STRESS_REQUESTS");
  // atoll yields 0 for text that does not begin with a number, so "abc", "0" and "-5" all end in
  // the default of 20000.
  const long long asked = text != nullptr ? std::atoll(text) : 0;
  return asked > 0 ? static_cast<std::uint64_t>(asked) : 20000;
}

const std::uint64_t kRequests = requestCount();
constexpr std::size_t kMaxInFlight = 128;
// run() multiplies this by timeScale(), so slower set-ups get a longer limit.
constexpr auto kBound = std::chrono::seconds(280);

// mixText() uses these values as indexes into kNames, so a new kind must be added at the same
// position in both lists.
enum class Kind {
  readFile, readMissing, writeFile, stat, readdir, rm, mkdirTree, rmTree,
  openForRead, openForWrite, handleRead, handleStat, handleWrite, handleClose,
  gitRevParse, gitCatFile, gitCancelled,
};

// What is needed to judge the reply to one request. A handle session hands the same object from
// step to step with a new kind, so path, content and keepOpen set at the open are still there for
// the later checks.
struct Pending {
  Kind kind;
  std::string path;
  std::string content;         // expected or written bytes
  std::uint64_t handle = 0;    // handle methods
  bool keepOpen = false;       // sessions whose handle is never closed
  bool cancelSent = false;
  bool progressSeen = false;
};

// Returns the standard output with its final newline, or an empty string if the command cannot be
// started. Neither the exit status nor the error output is looked at.
std::string runCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Call run() first and checkEnd() after it: the maps filled while replies are checked become the
// expected state of the disk and of the descriptors at the end.
class StressRun {
 public:
  // The seed is fixed, so the files start with the same contents each time. The later mix still
  // varies, because some choices depend on which replies have already arrived.
  StressRun() : gen_(20000) {
    ::mkdir((dir_ / "ro").c_str(), 0755);
    ::mkdir((dir_ / "rw").c_str(), 0755);
    ::mkdir((dir_ / "trees").c_str(), 0755);
    // The upper limit is included, so sizes run from 0 to 49152 bytes and an empty file is
    // possible.
    std::uniform_int_distribution<std::size_t> size(0, 48 << 10);
    for (int i = 0; i < 32; ++i) {
      std::string name = numbered("f", i);
      std::string content(size(gen_), '\0');
      for (auto& c : content) c = static_cast<char>(gen_());
      writeTextFile(dir_ / ("ro/" + name), content);
      readOnly_.push_back({dir_ / ("ro/" + name), content});
      // The readdir check compares against this set as a whole, so nothing else may be created in
      // "ro". The name "missing" has to stay absent as well, for readMissing.
      listing_.insert(name);
    }
    const std::string repo = dir_ / "repo";
    // The identity is given on the command line so that the commit does not depend on the git
    // configuration of the machine.
    runCommand("git init -q " + repo + " && cd " + repo +
               " && echo hello >a && git add a && git -c user.name=s -c user.email=s@s commit -qm one");
    // The newline at the end is kept on purpose: the agent returns the same command's raw output,
    // and the two are compared unchanged.
    head_ = runCommand("git -C " + repo + " rev-parse HEAD");
    repo_ = repo;
  }

  void run() {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + kBound * timeScale();
    // The hello has to be taken before the loop, since handleLine() expects an id in each line it
    // is given.
    agent_.hello();
    // Descriptors the agent inherited from whoever started the test are not
    // its own; in a clean environment there are none.
    for (const auto& [fd, target] : openDescriptors(agent_.pid()))
      if (fd > 2) inherited_.insert(target);
    // Taken before the first request is sent, so that threads above this number can be counted as
    // workers.
    baseThreads_ = threadCount(agent_.pid());
    // Follow-ups count towards kRequests. Any still queued when the last id is used are not sent,
    // and their handles simply stay in openHandles_, where checkEnd() expects them.
    while (sent_ < kRequests || !inFlight_.empty()) {
      while (inFlight_.size() < kMaxInFlight && sent_ < kRequests && agentHasRoom()) issueNext();
      // True if the window has space but agentHasRoom() said no. A worker thread that ends
      // produces no line to wait for, so the read below then gives up after 2 ms and the threads
      // are counted again.
      const bool heldBack = inFlight_.size() < kMaxInFlight && sent_ < kRequests;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "not done within the bound; " << sent_ << " requests sent, "
                                 << inFlight_.size() << " of them unanswered";
      auto line = agent_.readLine(heldBack ? std::min(left, std::chrono::milliseconds(2)) : left);
      if (!line && heldBack) continue;
      ASSERT_TRUE(line) << "the agent stopped answering; " << inFlight_.size() << " requests unanswered";
      handleLine(*line);
      // An ASSERT in handleLine() or check() leaves just that function, so the failure has to be
      // looked up here to end the loop.
      if (::testing::Test::HasFatalFailure()) return;
    }
    duration_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void checkEnd() {
    // Every run was answered, so no git process of the agent is alive
    // (killed ones may need a moment to go).
    EXPECT_TRUE(eventually([&] { return livingDescendants(agent_.pid()).empty(); }))
        << describe(livingDescendants(agent_.pid()));

    // Multisets, because several open handles may refer to the same file: two handles on one path
    // need two descriptors with that target, and a third would be a mismatch.
    std::multiset<std::string> expected = inherited_, found{};
    for (const auto& [handle, path] : openHandles_) expected.insert(path);
    // This has to happen while the agent still runs, hence before its input is closed.
    auto fds = openDescriptors(agent_.pid());
    std::size_t leaked = 0;
    for (const auto& [fd, target] : fds) {
      if (fd <= 2) continue;
      found.insert(target);
      // This number is for the printed summary. A surplus descriptor on an expected path does not
      // raise it, but makes the comparison of the multisets fail.
      if (expected.count(target) == 0) ++leaked;
    }
    EXPECT_EQ(found, expected) << "descriptors beyond 0-2 that are neither open handles nor inherited";
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));

    agent_.closeInput();
    EXPECT_EQ(agent_.exitCode(std::chrono::seconds(60)), 0);
    // Looked up after the exit, when processes the agent left behind have lost their parent and,
    // through adoptOrphans(), become children of this test.
    auto leftover = livingAdoptedChildren();
    EXPECT_TRUE(leftover.empty()) << describe(leftover);

    // What the writes left on disk.
    for (const auto& [path, content] : written_) EXPECT_EQ(readTextFile(path), content) << path;
    // A path is dropped from written_ when its rm is sent and is added to removed_ when the reply
    // arrives, so the two loops do not contradict each other.
    for (const auto& path : removed_) EXPECT_FALSE(exists(path)) << path;

    std::printf("stress: %llu requests, %llu replies, %zu duplicate or unknown replies, %zu leaked descriptors, "
                "%zu handles left open, %zu leftover processes, %.1f s\n",
                static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(replies_), badReplies_,
                leaked, openHandles_.size(), leftover.size(), duration_);
    std::printf("stress: %s; at most %zu in flight, the host waited for a free slot %zu times\n", mixText().c_str(),
                peakInFlight_, heldBackCount_);
  }

  std::uint64_t replies() const { return replies_; }
  std::size_t badReplies() const { return badReplies_; }

 private:
  // The agent refuses a request while 128 are registered, and it removes
  // one only after writing its reply, so a reply read does not yet free a
  // slot. What is registered now has a live worker thread (the line being
  // registered at this moment aside), and what may still be registered
  // later is at most the lines after the newest id seen answered or
  // reporting progress, since the agent takes its lines in order. Their sum
  // bounds the registered requests whenever the agent reads a line.
  bool agentHasRoom() {
    std::size_t threads = threadCount(agent_.pid());
    // Lowering the base first keeps the unsigned subtraction below from wrapping, and corrects a
    // base that was taken while a passing thread was alive.
    baseThreads_ = std::min(baseThreads_, threads);
    // With 120 requests sent and 100 the newest id seen, this is 21: the 20 lines after it and the
    // one about to be sent. Up to 107 threads above the base then still leave room.
    std::size_t mayRegister = static_cast<std::size_t>(sent_ + 1 - newestSeen_);
    if (threads - baseThreads_ + mayRegister <= kMaxInFlight) return true;
    ++heldBackCount_;
    return false;
  }

  void send(Pending p, boost::json::object members) {
    // Ids start at 1 and follow the order of sending; newestSeen_ relies on this order. The names
    // built in issueNext() from sent_ + 1 therefore carry the id of their request.
    std::uint64_t id = ++sent_;
    ++mix_[p.kind];
    peakInFlight_ = std::max(peakInFlight_, inFlight_.size() + 1);
    inFlight_.emplace(id, std::move(p));
    agent_.request(id, std::move(members));
  }

  static boost::json::object fs(const std::string& method, boost::json::object members) {
    return fsRequest(method, std::move(members));
  }
  boost::json::object git(boost::json::array args, boost::json::object members = {}) {
    return gitRequest(repo_, std::move(args), std::move(members));
  }

  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The vector must not be empty, or size() - 1 would wrap around.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(gen_)];
  }

  void issueNext() {
    // Follow-ups go first, so that sessions with an open handle move on instead of piling up
    // behind new random requests.
    if (!followUps_.empty()) {
      auto [p, members] = std::move(followUps_.front());
      followUps_.pop_front();
      send(std::move(p), std::move(members));
      return;
    }
    // The limits below are cumulative: under 18 is 18 percent, 18 and 19 another 2 percent, and so
    // on. A branch with nothing to work on passes its share down: a roll of 60 with no written
    // file becomes a mkdir, and 66 with no tree becomes an open for reading.
    int roll = std::uniform_int_distribution<int>(0, 99)(gen_);
    if (roll < 18) {
      const auto& f = pick(readOnly_);
      send({Kind::readFile, f.first, f.second}, fs("readFile", {{"path", f.first}}));
    } else if (roll < 20) {
      send({Kind::readMissing, dir_ / "ro/missing"}, fs("readFile", {{"path", dir_ / "ro/missing"}}));
    } else if (roll < 36) {
      std::string path = dir_ / ("rw/w" + std::to_string(sent_ + 1));
      std::string content(std::uniform_int_distribution<std::size_t>(0, 8192)(gen_), '\0');
      for (auto& c : content) c = static_cast<char>(gen_());
      // Built in a statement of its own because the next line moves content away, and the order in
      // which arguments are evaluated is not fixed.
      auto members = fs("writeFile", {{"path", path}, {"data", base64Encode(content)}});
      send({Kind::writeFile, path, std::move(content)}, std::move(members));
    } else if (roll < 48) {
      const auto& f = pick(readOnly_);
      send({Kind::stat, f.first, f.second}, fs("stat", {{"path", f.first}}));
    } else if (roll < 54) {
      send({Kind::readdir, dir_ / "ro"}, fs("readdir", {{"path", dir_ / "ro"}}));
    } else if (roll < 62 && !writtenPaths_.empty()) {
      std::string path = takeWritten();
      send({Kind::rm, path}, fs("rm", {{"path", path}}));
    } else if (roll < 65) {
      std::string path = dir_ / ("trees/t" + std::to_string(sent_ + 1));
      // The top directory is what is remembered, so the later recursive rm has the levels a, b and
      // c to remove as well.
      send({Kind::mkdirTree, path}, fs("mkdir", {{"path", path + "/a/b/c"}, {"recursive", true}}));
    } else if (roll < 68 && !trees_.empty()) {
      std::string path = trees_.back();
      trees_.pop_back();
      send({Kind::rmTree, path}, fs("rm", {{"path", path}, {"recursive", true}}));
    } else if (roll < 73) {
      const auto& f = pick(readOnly_);
      Pending p{Kind::openForRead, f.first, f.second};
      // The 1st, 41st, 81st and so on of the read sessions keep their handle, which gives
      // checkEnd() open handles to account for.
      p.keepOpen = sessions_++ % 40 == 0;
      send(std::move(p), fs("open", {{"path", f.first}, {"read", true}}));
    } else if (roll < 76) {
      std::string path = dir_ / ("rw/h" + std::to_string(sent_ + 1));
      // createNew needs a path that does not exist yet, which the id in the name provides.
      send({Kind::openForWrite, path, "handle " + path},
           fs("open", {{"path", path}, {"write", true}, {"createNew", true}}));
    } else if (roll < 89) {
      send({Kind::gitRevParse}, git({"rev-parse", "HEAD"}));
    } else if (roll < 98) {
      send({Kind::gitCatFile}, git({"cat-file", "-p", "HEAD"}));
    } else {
      // The alias runs a shell command that writes "go" to standard error and then sleeps. That
      // text arrives as progress and triggers the cancel in handleLine(), so the cancel meets a
      // run that has really started.
      send({Kind::gitCancelled}, git({"-c", "alias.nap=!echo go >&2; exec sleep 60", "nap"}, {{"progress", true}}));
    }
  }

  // Takes a random path out of the list by putting the last one in its place. Forgetting it before
  // the rm is sent means that it cannot be chosen twice and that checkEnd() does not look for its
  // content. The list must not be empty; issueNext() checks that.
  std::string takeWritten() {
    std::size_t i = std::uniform_int_distribution<std::size_t>(0, writtenPaths_.size() - 1)(gen_);
    std::string path = writtenPaths_[i];
    writtenPaths_[i] = writtenPaths_.back();
    writtenPaths_.pop_back();
    written_.erase(path);
    return path;
  }

  // Queued instead of sent at once, so that follow-ups also pass the window and agentHasRoom().
  void followUp(Pending p, boost::json::object members) { followUps_.emplace_back(std::move(p), std::move(members)); }

  void handleLine(const std::string& line) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(0, 200);
    const auto& o = v.as_object();
    std::uint64_t id = o.at("id").to_number<std::uint64_t>();
    // Progress counts too: it shows that the agent has taken this line, and with it all the
    // earlier ones.
    newestSeen_ = std::max(newestSeen_, id);
    auto it = inFlight_.find(id);
    // A second reply to the same id also ends up here, since the first one removed the entry.
    if (it == inFlight_.end()) {
      ++badReplies_;
      ADD_FAILURE() << "a line for a request that is not in flight: " << line.substr(0, 200);
      return;
    }
    Pending& p = it->second;
    if (textOf(o, "kind") == "progress") {
      ASSERT_EQ(p.kind, Kind::gitCancelled) << line;
      // The cancel goes out once, however many progress lines follow, and the request stays in
      // flight until its reply.
      if (!p.cancelSent) agent_.cancel(id);
      p.cancelSent = p.progressSeen = true;
      return;
    }
    ++replies_;
    // Moved out before the erase, which would leave p dangling.
    Pending done = std::move(p);
    inFlight_.erase(it);
    check(done, o);
  }

  void check(Pending& p, const boost::json::object& reply) {
    const std::string text = boost::json::serialize(reply).substr(0, 300);
    switch (p.kind) {
      case Kind::readFile:
        EXPECT_EQ(base64Decode(textResult(reply)), p.content) << p.path;
        break;
      case Kind::readMissing:
        EXPECT_TRUE(isError(reply, "ENOENT"));
        break;
      case Kind::writeFile:
        EXPECT_TRUE(isNullResult(reply));
        // The path is offered to rm only now that the write is confirmed. Requests run in
        // parallel, so an rm sent earlier could overtake the write.
        written_[p.path] = p.content;
        writtenPaths_.push_back(p.path);
        break;
      case Kind::stat: {
        auto value = resultOf(reply);
        ASSERT_TRUE(value.is_object()) << text;
        EXPECT_EQ(value.at("size").to_number<std::uint64_t>(), p.content.size());
        EXPECT_EQ(value.at("file"), true);
        break;
      }
      case Kind::readdir: {
        auto value = resultOf(reply);
        ASSERT_TRUE(value.is_array()) << text;
        std::set<std::string> names;
        for (const auto& e : value.as_array()) names.insert(std::string(e.at("name").as_string()));
        EXPECT_EQ(names, listing_);
        break;
      }
      case Kind::rm:
      case Kind::rmTree:
        EXPECT_TRUE(isNullResult(reply)) << p.path;
        removed_.push_back(p.path);
        break;
      case Kind::mkdirTree:
        EXPECT_TRUE(isNullResult(reply)) << p.path;
        trees_.push_back(p.path);
        break;
      case Kind::openForRead:
      case Kind::openForWrite: {
        auto value = resultOf(reply);
        ASSERT_TRUE(value.is_uint64() || value.is_int64()) << text;
        p.handle = value.to_number<std::uint64_t>();
        // A handle counts as open from the reply to its open until the reply to its close.
        openHandles_[p.handle] = p.path;
        boost::json::object members{{"handle", p.handle}};
        // A session goes on from here one request at a time, each queued by the reply before it:
        // read or write, then stat, then close unless keepOpen is set.
        if (p.kind == Kind::openForRead) {
          p.kind = Kind::handleRead;
          followUp(p, fs("handle-readFile", members));
        } else {
          p.kind = Kind::handleWrite;
          members["data"] = base64Encode(p.content);
          followUp(p, fs("handle-writeFile", members));
        }
        break;
      }
      case Kind::handleRead:
        EXPECT_EQ(base64Decode(textResult(reply)), p.content) << p.path;
        p.kind = Kind::handleStat;
        followUp(p, fs("handle-stat", {{"handle", p.handle}}));
        break;
      case Kind::handleWrite:
        EXPECT_TRUE(isNullResult(reply));
        written_[p.path] = p.content;  // not offered to rm: the handle may stay open
        p.kind = Kind::handleStat;
        followUp(p, fs("handle-stat", {{"handle", p.handle}}));
        break;
      case Kind::handleStat: {
        auto value = resultOf(reply);
        ASSERT_TRUE(value.is_object()) << text;
        EXPECT_EQ(value.at("size").to_number<std::uint64_t>(), p.content.size());
        if (!p.keepOpen) {
          p.kind = Kind::handleClose;
          followUp(p, fs("handle-close", {{"handle", p.handle}}));
        }
        break;
      }
      case Kind::handleClose:
        EXPECT_TRUE(isNullResult(reply));
        openHandles_.erase(p.handle);
        break;
      case Kind::gitRevParse:
        EXPECT_EQ(gitOutput(reply, 0), head_);
        break;
      case Kind::gitCatFile:
        // rfind with position 0 tests for a prefix: git prints a commit object beginning with its
        // tree line.
        EXPECT_EQ(gitOutput(reply, 0).rfind("tree ", 0), 0u) << text;
        break;
      case Kind::gitCancelled:
        // The cancel is sent on progress, so an aborted reply without any would mean that the run
        // ended for another reason.
        EXPECT_TRUE(p.progressSeen) << text;
        EXPECT_TRUE(isError(reply, "aborted", "Git operation was aborted"));
        break;
    }
  }

  // A reply without a result object gives an empty string, which fails the comparison in either
  // caller instead of throwing here.
  std::string gitOutput(const boost::json::object& reply, int exitCode) {
    auto value = resultOf(reply);
    if (!value.is_object()) return {};
    EXPECT_EQ(value.at("exitCode"), exitCode) << boost::json::serialize(reply).substr(0, 300);
    return base64Decode(std::string(value.at("stdout").as_string()));
  }

  std::string mixText() const {
    static const char* const kNames[] = {
        "readFile", "readFile of a missing file", "writeFile", "stat", "readdir", "rm", "mkdir", "rm of a tree",
        "open for reading", "open for writing", "handle-readFile", "handle-stat", "handle-writeFile", "handle-close",
        "git rev-parse", "git cat-file", "cancelled git"};
    std::string text;
    for (const auto& [kind, count] : mix_) {
      if (!text.empty()) text += ", ";
      text += std::to_string(count) + " " + kNames[static_cast<int>(kind)];
    }
    return text;
  }

  // Declared before agent_, and so destroyed after it: the tree outlives the agent process object.
  TempDir dir_;
  AgentProcess agent_;
  std::mt19937 gen_;
  std::string repo_, head_;
  std::vector<std::pair<std::string, std::string>> readOnly_;
  std::set<std::string> listing_;
  std::map<std::uint64_t, Pending> inFlight_;
  std::deque<std::pair<Pending, boost::json::object>> followUps_;
  // Holds all files whose content is checked at the end, while writtenPaths_ lists just those that
  // rm may take. Files written through a handle are in the first alone.
  std::map<std::string, std::string> written_;
  std::vector<std::string> writtenPaths_, removed_, trees_;
  std::map<std::uint64_t, std::string> openHandles_;
  std::map<Kind, std::uint64_t> mix_;
  std::multiset<std::string> inherited_;
  std::uint64_t sent_ = 0, replies_ = 0, sessions_ = 0;
  std::uint64_t newestSeen_ = 0;
  std::size_t badReplies_ = 0, baseThreads_ = 0, heldBackCount_ = 0, peakInFlight_ = 0;
  double duration_ = 0;
};

TEST(Stress, MixedRequestsAreEachAnsweredOnceAndLeaveNothingBehind) {
  // This comes before the agent is created, so that its descendants are covered from the start.
  adoptOrphans();
  StressRun run;
  run.run();
  // After an aborted run requests may still be open, and the checks at the end would report errors
  // that merely follow from that.
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.replies(), kRequests);
  EXPECT_EQ(run.badReplies(), 0u);
  run.checkEnd();
}

}  // namespace
}  // namespace korvel::test
