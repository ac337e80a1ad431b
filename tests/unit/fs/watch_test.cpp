// The portable part of "watch": the batch of changed paths, the exclude
// prefixes, and the watch itself run in this process with a small bound on
// the paths of one event, so that an overflow is certain.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent_process.hpp"
#include "fs/change_batch.hpp"
#include "fs/exclude_list.hpp"
#include "fs/watch.hpp"

namespace korvel::fs {
namespace {

using namespace std::chrono_literals;

TEST(ChangeBatch, KeepsEachPathOnceInTheOrderFirstSeen) {
  ChangeBatch batch(3);
  EXPECT_TRUE(batch.empty());
  for (const char* path : {"b", "a", "b", "c", "a"}) batch.add(path);
  EXPECT_FALSE(batch.empty());
  auto event = batch.take();
  EXPECT_EQ(event.changes, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FALSE(event.overflow);
  EXPECT_TRUE(batch.empty());
  batch.add("b");  // a new batch knows nothing of the last
  EXPECT_EQ(batch.take().changes, std::vector<std::string>{"b"});
}

TEST(ChangeBatch, OnePathPastTheBoundIsAnOverflowWithoutPaths) {
  ChangeBatch batch(2);
  for (const char* path : {"a", "b", "a", "c", "d"}) batch.add(path);
  auto event = batch.take();
  EXPECT_TRUE(event.overflow);
  EXPECT_TRUE(event.changes.empty());
  batch.add("e");
  event = batch.take();
  EXPECT_FALSE(event.overflow);
  EXPECT_EQ(event.changes, std::vector<std::string>{"e"});
  batch.overflow();
  EXPECT_FALSE(batch.empty());
  EXPECT_TRUE(batch.take().overflow);
}

TEST(ExcludeList, PrefixesCountWholeNames) {
  auto request = boost::json::parse(R"({"exclude":[".git/objects/","build","a/b//"]})").as_object();
  auto list = ExcludeList::read(request);
  ASSERT_TRUE(list);
  struct Case {
    const char* path;
    bool excluded;
  };
  for (const auto& c : {Case{".git/objects", true}, Case{".git/objects/ab/cd", true}, Case{".git/objects-old", false},
                        Case{".git", false}, Case{"build", true}, Case{"build/x", true}, Case{"builder", false},
                        Case{"src/build", false}, Case{"a/b/c", true}, Case{"a", false}}) {
    EXPECT_EQ(list->matches(c.path), c.excluded) << c.path;
  }
  EXPECT_FALSE(ExcludeList::read(boost::json::parse(R"({"exclude":null})").as_object())->matches("x"));
}

TEST(ExcludeList, RefusesWhatIsNoRelativePrefix) {
  struct Case {
    const char* request;
    std::string_view message;
  };
  for (const auto& c : {Case{R"({"exclude":"build"})", kBadExcludeList}, Case{R"({"exclude":{}})", kBadExcludeList},
                        Case{R"({"exclude":["a",1]})", kBadExcludePrefix}, Case{R"({"exclude":[""]})", kBadExcludePrefix},
                        Case{R"({"exclude":["/tmp"]})", kBadExcludePrefix}}) {
    auto list = ExcludeList::read(boost::json::parse(c.request).as_object());
    ASSERT_FALSE(list) << c.request;
    EXPECT_EQ(list.error(), invalidArgument(c.message)) << c.request;
  }
}

// The watch on a thread of its own, its events recorded with the moment
// each was handed over.
class WatchRun {
 public:
  WatchRun(const std::string& path, WatchLimits limits) {
    thread_ = std::thread([this, path, limits] {
      Request request = boost::json::parse(R"({"recursive":true})").as_object();
      outcome_ = watch(
          request, path, cancel_,
          [this](const WatchEvent& event) {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back({std::chrono::steady_clock::now(), event});
            changed_.notify_all();
          },
          limits);
    });
  }
  ~WatchRun() { stop(); }

  // Waits until an event from the from-th on satisfies done; false after a
  // generous time.
  template <class Done>
  bool waitFor(Done done, std::size_t from = 0, std::chrono::seconds patience = 60s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, patience, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (done(events_[i].event)) return true;
      return false;
    });
  }

  Outcome stop() {
    cancel_.set();
    if (thread_.joinable()) thread_.join();
    return std::move(outcome_);
  }

  struct Timed {
    std::chrono::steady_clock::time_point at;
    WatchEvent event;
  };
  std::vector<Timed> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

 private:
  CancelFlag cancel_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Timed> events_;
  Outcome outcome_;
  std::thread thread_;
};

bool hasPath(const WatchEvent& event, const std::string& path) {
  for (const auto& p : event.changes)
    if (p == path) return true;
  return false;
}

std::string numbered(std::string stem, int n) {
  stem += std::to_string(n);
  return stem;
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// More changes between two events than one may carry: an overflow, after
// which the watch goes on reporting paths.
TEST(Watch, MorePathsThanTheBoundMakeAnOverflowAndTheWatchGoesOn) {
  test::TempDir dir;
  WatchRun run(dir.path(), {.maxPaths = 4, .window = 50ms});
  ASSERT_TRUE(run.waitFor([](const WatchEvent&) { return true; }));  // in place
  // However slowly the files come, one window gathers five of them at
  // last: each round makes more.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 20);
    for (int i = 0; i < 200; ++i) touch(dir / numbered(numbered("r", round) + "-", i));
    if (run.waitFor([](const WatchEvent& e) { return e.overflow; }, 0, 5s)) break;
  }
  // A change made while another overflow may still be gathered is covered
  // by it: a marker is made anew until one is reported.
  for (int marker = 0;; ++marker) {
    ASSERT_LT(marker, 20);
    const std::size_t from = run.events().size();
    const std::string name = numbered("after", marker);
    touch(dir / name);
    bool reported = false;
    ASSERT_TRUE(run.waitFor(
        [&](const WatchEvent& e) {
          reported = reported || hasPath(e, name);
          return reported || e.overflow;
        },
        from));
    if (reported) break;
  }
  auto outcome = run.stop();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "aborted");
}

// At most one event each window, at most the bound of paths in each, each
// path once; and nothing changed is lost.
TEST(Watch, EventsComeAWindowApartWithEachPathOnce) {
  test::TempDir dir;
  WatchRun run(dir.path(), {.maxPaths = 1000, .window = 50ms});
  ASSERT_TRUE(run.waitFor([](const WatchEvent&) { return true; }));
  std::set<std::string> made;
  for (int i = 0; i < 300; ++i) {
    const std::string name = numbered("f", i);
    touch(dir / name);
    made.insert(name);
    if (i % 50 == 0) std::this_thread::sleep_for(20ms);
  }
  std::set<std::string> seen;
  ASSERT_TRUE(run.waitFor([&](const WatchEvent& e) {
    for (const auto& p : e.changes) seen.insert(p);
    return std::includes(seen.begin(), seen.end(), made.begin(), made.end());
  })) << seen.size() << " of " << made.size() << " reported";
  auto events = run.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].event.overflow);
    EXPECT_LE(events[i].event.changes.size(), 1000u);
    std::set<std::string> once(events[i].event.changes.begin(), events[i].event.changes.end());
    EXPECT_EQ(once.size(), events[i].event.changes.size()) << "a path twice in event " << i;
    if (i > 0) {
      EXPECT_GE(events[i].at - events[i - 1].at, 50ms) << "events " << i - 1 << " and " << i;
    }
  }
}

}  // namespace
}  // namespace korvel::fs
