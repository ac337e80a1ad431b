// Many small requests in flight: "lstat" requests per second and their p99
// latency, against a bare lstat loop and against threads started as the
// agent starts its workers.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cases.hpp"
#include "core/memory/stack_pool.hpp"
#include "core/sys/thread.hpp"
#include "platform/platform.hpp"

namespace korvel::bench::scale {
namespace {

struct Lstat {
  Fixture& f;

  // Keeps `inFlight` requests outstanding until `count` are answered: each
  // reply frees a place, and the new requests go out in one write once no
  // further reply is already waiting to be read.
  void level(Agent& agent, int inFlight, std::size_t count, std::string_view tail, std::uint64_t firstId,
             double& perSecond, double& p99Ms) {
    const std::string head = R"({"kind":"request","id":)";
    const std::string rest = R"(,"operation":"fs","method":"lstat","path":")" + f.big + "\"}\n";
    std::vector<Clock::time_point> sentAt(count);
    std::vector<double> latency;
    latency.reserve(count);
    std::string batch;
    std::size_t sent = 0;
    auto queue = [&] {
      batch += head;
      appendId(batch, firstId + sent);
      batch += rest;
      ++sent;
    };
    auto flush = [&](std::size_t from) {
      const auto now = Clock::now();
      for (std::size_t i = from; i < sent; ++i) sentAt[i] = now;
      agent.send(batch);
      batch.clear();
    };
    ReplyReader reader(agent.output());
    IdCheck ids(firstId, count);
    const auto start = Clock::now();
    while (sent < std::min<std::size_t>(count, static_cast<std::size_t>(inFlight))) queue();
    flush(0);
    std::size_t flushed = sent;
    for (std::size_t received = 0; received < count; ++received) {
      const auto id = reader.next(tail);
      const auto now = Clock::now();
      ids.see(id);
      latency.push_back(std::chrono::duration<double, std::milli>(now - sentAt[id - firstId]).count());
      if (sent < count) queue();
      if (!batch.empty() && !reader.lineBuffered()) {
        flush(flushed);
        flushed = sent;
      }
    }
    perSecond = static_cast<double>(count) / secondsSince(start);
    p99Ms = percentile(std::move(latency), 0.99);
  }

  double bareLoop(std::size_t count) {
    struct stat st {};
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
      if (::lstat(f.big.c_str(), &st) != 0) die("lstat");
    return static_cast<double>(count) / secondsSince(start);
  }

  // Threads started as the agent starts its workers (a pooled 2 MiB stack,
  // finished ones joined before the next start), 120 at a time, each making
  // one lstat call: the agent's requests can go no faster than this.
  double threadFloor(std::size_t count, std::size_t inFlight) {
    struct Started {
      pthread_t thread;
      std::unique_ptr<std::atomic<bool>> done;
      void* stack;
    };
    korvel::StackPool stacks(korvel::kWorkerStackSize, inFlight);
    std::vector<Started> running;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      while (running.size() >= inFlight) {
        std::erase_if(running, [&](const Started& s) {
          if (!s.done->load(std::memory_order_acquire) || !korvel::platform::joinIfEnded(s.thread)) return false;
          stacks.give(s.stack);
          return true;
        });
      }
      Started s{{}, std::make_unique<std::atomic<bool>>(false), stacks.take()};
      if (s.stack == nullptr) die("map a stack");
      s.thread = korvel::spawnThread(korvel::kWorkerStackSize, [path = f.big.c_str(), done = s.done.get()] {
        struct stat st {};
        if (::lstat(path, &st) != 0) die("lstat");
        done->store(true, std::memory_order_release);
      }, s.stack);
      running.push_back(std::move(s));
    }
    for (auto& s : running) {
      pthread_join(s.thread, nullptr);
      stacks.give(s.stack);
    }
    return static_cast<double>(count) / secondsSince(start);
  }

  void run(Results& results, bool quick) {
    Agent agent;
    // The expected tail comes from one reply; that it describes the file is
    // checked against lstat(2) here.
    agent.send(fsRequest(1, "lstat", f.big) + "}\n");
    std::string tail(agent.readLine());
    const std::string head = R"({"id":1)";
    struct stat st {};
    ::lstat(f.big.c_str(), &st);
    if (tail.rfind(head, 0) != 0 || tail.find(R"("ino":)" + std::to_string(st.st_ino) + ",") == std::string::npos ||
        tail.find(R"("size":)" + std::to_string(st.st_size) + ",") == std::string::npos)
      die("lstat reply: " + tail);
    tail = tail.substr(head.size()) + "\n";

    const std::size_t count = quick ? 10000 : 100000;
    const double bare = bareLoop(count);
    std::uint64_t firstId = 1000;
    for (int inFlight : {1, 8, 32, 64, 120}) {
      double perSecond = 0, p99 = 0;
      level(agent, inFlight, count, tail, firstId, perSecond, p99);
      firstId += count;
      const bool top = inFlight == 120;
      results.add({"lstat_rate", "lstat requests/s vs a bare one-thread lstat loop", inFlight, perSecond, bare,
                   "req/s", top ? ">= 0.2x" : "", top ? perSecond >= 0.2 * bare : -1});
      results.add({"lstat_p99", "lstat p99 latency", inFlight, p99, -1, "ms", top ? "<= 5 ms" : "",
                   top ? p99 <= 5.0 : -1});
    }
    results.add({"lstat_thread_floor", "threads started and joined as the agent does, one lstat each, vs the bare loop",
                 120, threadFloor(count, 120), bare, "threads/s", "", -1});
  }
};

}  // namespace

void runLstat(Fixture& f, Results& results, bool quick) { Lstat{f}.run(results, quick); }

}  // namespace korvel::bench::scale
