// Many 64 MiB "readFile"s and "writeFile"s in flight at once: the agent's
// peak memory over idle and the total time, against the same bytes sent
// through one enlarged pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "core/sys/unique_fd.hpp"
#include "platform/platform.hpp"
#include "support/system.hpp"

namespace korvel::bench::scale {
namespace {

struct Load {
  double seconds;
  double peakMiB;  // over idle
};

// count copies of a file's bytes through one enlarged pipe with sendfile,
// while `drain` reads them on this thread.
double pipeFloor(const std::string& file, std::size_t count, const std::function<void(int)>& drain) {
  korvel::UniqueFd readEnd, writeEnd;
  if (korvel::platform::openPipe(readEnd, writeEnd) != 0) die("pipe");
  korvel::platform::enlargePipeBuffer(writeEnd.get(), 1 << 20);
  korvel::UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!source || ::fstat(source.get(), &st) != 0) die("open " + file);
  const auto start = Clock::now();
  std::thread sender([&] {
    for (std::size_t i = 0; i < count; ++i)
      if (!korvel::bench::copyFileToPipe(writeEnd.get(), source.get(), st.st_size)) die("sendfile");
    writeEnd.reset();
  });
  drain(readEnd.get());
  sender.join();
  return secondsSince(start);
}

struct InFlight {
  Fixture& f;

  Load readFiles(std::size_t n) {
    Agent agent;
    const auto idle = memoryNowKiB(agent.pid());
    std::string requests;
    for (std::size_t i = 1; i <= n; ++i) requests += fsRequest(i, "readFile", f.big) + "}\n";
    ReplyReader reader(agent.output());
    IdCheck ids(1, n);
    const auto start = Clock::now();
    agent.send(requests);
    for (std::size_t i = 0; i < n; ++i) ids.see(reader.next(f.readTail));
    const double seconds = secondsSince(start);
    const auto peak = memoryPeakKiB(agent.pid());
    return {seconds, static_cast<double>(peak - idle) / 1024.0};
  }

  double readFloor(std::size_t n) {
    return pipeFloor(f.replyFile, n, [&](int fd) {
      ReplyReader reader(fd);
      for (std::size_t i = 0; i < n; ++i)
        if (reader.next(f.readTail) != 1) die("floor: wrong id");
    });
  }

  // Each request writes /dev/null, so that the disk is not what is timed;
  // that the bytes arrive whole is checked by the single writeFile above.
  Load writeFiles(std::size_t n) {
    Agent agent;
    const auto idle = memoryNowKiB(agent.pid());
    std::vector<std::string> heads;
    for (std::size_t i = 1; i <= n; ++i) heads.push_back(Fixture::writeRequestHead(i, "/dev/null"));
    ReplyReader reader(agent.output());
    IdCheck ids(1, n);
    const auto start = Clock::now();
    std::thread sender([&] {
      for (const auto& head : heads) {
        agent.send(head);
        agent.send(f.base64);
        agent.send("\"}\n");
      }
    });
    for (std::size_t i = 0; i < n; ++i) ids.see(reader.next(f.writeTail));
    const double seconds = secondsSince(start);
    sender.join();
    const auto peak = memoryPeakKiB(agent.pid());
    return {seconds, static_cast<double>(peak - idle) / 1024.0};
  }

  double writeFloor(std::size_t n) {
    return pipeFloor(f.requestFile, n, [](int fd) {
      std::vector<char, korvel::DefaultInitAllocator<char>> sink(std::size_t{1} << 20);
      while (::read(fd, sink.data(), sink.size()) > 0) {
      }
    });
  }

  void run(Results& results, bool quick) {
    const std::vector<std::size_t> counts = quick ? std::vector<std::size_t>{1, 8} : std::vector<std::size_t>{1, 8, 32, 128};
    for (std::size_t n : counts) {
      // The small counts are quick and noisy: the median of three.
      const int reps = n <= 8 ? 3 : 1;
      std::vector<double> times, floors;
      double peak = 0;
      for (int i = 0; i < reps; ++i) {
        auto load = readFiles(n);
        times.push_back(load.seconds);
        peak = std::max(peak, load.peakMiB);
        floors.push_back(readFloor(n));
      }
      const bool top = n == 128;
      results.add({"readfile_inflight_rss", "readFile 64 MiB in flight: peak RSS over idle", static_cast<int>(n), peak,
                   -1, "MiB", top ? "<= 1024 MiB" : "", top ? peak <= 1024 : -1});
      results.add({"readfile_inflight_time", "readFile 64 MiB in flight: total time vs one-pipe sendfile floor",
                   static_cast<int>(n), median(times), median(floors), "s", top ? "<= 1.5x" : "",
                   top ? median(times) <= 1.5 * median(floors) : -1});
    }
    const std::vector<std::size_t> writeCounts = quick ? std::vector<std::size_t>{1, 8} : std::vector<std::size_t>{1, 32, 128};
    for (std::size_t n : writeCounts) {
      auto load = writeFiles(n);
      const double floor = writeFloor(n);
      const bool top = n == 128;
      results.add({"writefile_inflight_rss", "writeFile 64 MiB in flight: peak RSS over idle", static_cast<int>(n),
                   load.peakMiB, -1, "MiB", top ? "<= 1024 MiB" : "", top ? load.peakMiB <= 1024 : -1});
      results.add({"writefile_inflight_time", "writeFile 64 MiB in flight: total time vs one-pipe sendfile floor",
                   static_cast<int>(n), load.seconds, floor, "s", top ? "<= 1.5x" : "",
                   top ? load.seconds <= 1.5 * floor : -1});
    }
  }
};

}  // namespace

void runInFlight(Fixture& f, Results& results, bool quick) { InFlight{f}.run(results, quick); }

}  // namespace korvel::bench::scale
