// The agent at scale, each figure beside its peer or floor from the same run:
//   - 64 MiB "readFile" and "writeFile", in a fresh agent (the whole session)
//     against sftp "get" and "put" in a fresh sftp session, and in an agent
//     in use against a "get" or "put" inside a batch;
//   - N "readFile"s of 64 MiB in flight: the agent's peak RSS over idle and
//     the total time, against the same reply bytes sent through one enlarged
//     pipe with sendfile; N "writeFile"s of 64 MiB the same way;
//   - "lstat" requests per second and p99 latency at 1 to 120 in flight,
//     against a bare lstat loop on one thread, and beside the most a thread
//     per request allows here: threads started and joined as the agent does,
//     each making one lstat call;
//   - 64 `git status` in flight through the agent against the same 64 runs
//     started directly.
// The client's own cost stays small: request lines are built before the
// clock starts and sent with large writes, and every reply is checked byte
// for byte against its precomputed expected text as it arrives, with memcmp
// over a reused buffer and no JSON parse.
//
// bench/scale.sh runs this program on every core and under taskset on two;
// each run appends its rows to the results file that --out names.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/stack_pool.hpp"
#include "core/thread.hpp"
#include "platform/platform.hpp"
#include "support/host.hpp"
#include "support/system.hpp"

extern char** environ;

namespace {

using namespace korvel::bench;

constexpr std::size_t kFileSize = std::size_t{64} << 20;

struct Options {
  std::string out;
  bool quick = false;
};

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double secondsSince(Clock::time_point start) { return millisecondsSince(start) / 1000.0; }

// ---- results ----

// One figure: the agent's, its peer's or floor's where it has one, and the
// goal it is held to where there is one.
struct Row {
  std::string key;          // machine-readable case name
  std::string what;         // the same for people
  int inFlight;
  double agent;
  double peer;              // < 0: none
  std::string unit;
  std::string goal;         // "" for none
  int met;                  // 1 met, 0 not met, -1 no goal
};

class Results {
 public:
  Results(const std::string& path, int cores) : cores_(cores) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
    if (!path.empty() && file_ == nullptr) die("open " + path);
    std::printf("\n%d cores\n\n| case | in flight | agent | peer or floor | agent / peer | goal | met |\n"
                "|---|---|---|---|---|---|---|\n",
                cores_);
  }
  ~Results() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void add(const Row& r) {
    char peer[32] = "-", ratio[32] = "-";
    if (r.peer >= 0) {
      std::snprintf(peer, sizeof peer, "%.4g", r.peer);
      std::snprintf(ratio, sizeof ratio, "%.3g", r.agent / r.peer);
    }
    const char* met = r.met < 0 ? "-" : r.met ? "yes" : "no";
    const char* goal = r.goal.empty() ? "-" : r.goal.c_str();
    std::printf("| %s | %d | %.4g %s | %s | %s | %s | %s |\n", r.what.c_str(), r.inFlight, r.agent, r.unit.c_str(),
                peer, ratio, goal, met);
    std::fflush(stdout);
    if (file_ != nullptr) {
      std::fprintf(file_, "%d\t%s\t%d\t%.6g\t%s\t%s\t%s\t%s\t%s\n", cores_, r.key.c_str(), r.inFlight, r.agent, peer,
                   r.unit.c_str(), ratio, goal, met);
      std::fflush(file_);
    }
  }

 private:
  int cores_;
  std::FILE* file_ = nullptr;
};

// ---- replies, checked as they arrive ----

// Reads reply lines from fd. Each must be {"id":N followed by exactly the
// expected tail (line feed included); the tail of a 64 MiB "readFile" is
// 89 MB and is compared piece by piece, so no line is ever held whole.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd), buffer_(std::size_t{2} << 20) {}

  std::uint64_t next(std::string_view tail) {
    constexpr std::string_view kHead = R"({"id":)";
    if (!ensure(kHead.size() + 1) || std::string_view(at(), kHead.size()) != kHead) fail("a reply", tail);
    begin_ += kHead.size();
    std::uint64_t id = 0;
    std::size_t digits = 0;
    for (;; ++digits) {
      if (!ensure(1)) fail("an id", tail);
      const char c = *at();
      if (c < '0' || c > '9') break;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
      ++begin_;
    }
    if (digits == 0) fail("an id", tail);
    for (std::size_t done = 0; done < tail.size();) {
      if (!ensure(1)) fail("the rest of the reply", tail);
      const std::size_t n = std::min(end_ - begin_, tail.size() - done);
      if (std::memcmp(at(), tail.data() + done, n) != 0) fail("the expected reply", tail.substr(done));
      begin_ += n;
      done += n;
    }
    return id;
  }

  // Whether a whole line is already buffered, so that reading it will not wait.
  bool lineBuffered() const { return std::memchr(at(), '\n', end_ - begin_) != nullptr; }

 private:
  const char* at() const { return buffer_.data() + begin_; }

  // At least n unread bytes in the buffer; false at the end of input.
  bool ensure(std::size_t n) {
    while (end_ - begin_ < n) {
      if (begin_ > 0 && buffer_.size() - end_ < (std::size_t{1} << 20)) {
        std::memmove(buffer_.data(), at(), end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Shows only what is buffered: waiting for more could wait for ever on an
  // agent that has said all it will.
  [[noreturn]] void fail(const char* wanted, std::string_view expected) {
    std::string seen(at(), std::min<std::size_t>(300, end_ - begin_));
    std::fprintf(stderr, "scale: expected %s (%.80s...), got: %s\n", wanted, std::string(expected.substr(0, 80)).c_str(),
                 seen.c_str());
    std::exit(1);
  }

  int fd_;
  std::vector<char, korvel::DefaultInitAllocator<char>> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Every id of [first, first + count) exactly once.
class IdCheck {
 public:
  IdCheck(std::uint64_t first, std::size_t count) : first_(first), seen_(count, false) {}
  void see(std::uint64_t id) {
    if (id < first_ || id - first_ >= seen_.size() || seen_[id - first_]) die("unexpected reply id " + std::to_string(id));
    seen_[id - first_] = true;
  }

 private:
  std::uint64_t first_;
  std::vector<bool> seen_;
};

void appendId(std::string& line, std::uint64_t id) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  line.append(digits, end);
}

// ---- fixture ----

struct Fixture {
  TempDir dir{"korvel-scale"};
  std::string big = dir.path() + "/big";           // 64 MiB of random bytes
  std::string agentOut = dir.path() + "/agent-out";
  std::string sftpOut = dir.path() + "/sftp-out";
  std::string replyFile = dir.path() + "/reply";   // one "readFile" reply line
  std::string requestFile = dir.path() + "/request";  // one "writeFile" request line
  korvel::ByteBuffer data = randomBytes(kFileSize);
  // ,"kind":"result","value":"<Base64 of big>"}\n
  std::string readTail;
  std::string_view base64;
  std::string writeTail = R"(,"kind":"result","value":null})"
                          "\n";

  Fixture() {
    writeFile(big, data.data(), data.size());
    const std::string_view head = R"(,"kind":"result","value":")";
    readTail.reserve(head.size() + korvel::base64::encodedSize(kFileSize) + 3);
    readTail = head;
    readTail.resize(head.size() + korvel::base64::encodedSize(kFileSize));
    korvel::base64::encodeInto(data.data(), data.size(), readTail.data() + head.size());
    readTail += "\"}\n";
    base64 = std::string_view(readTail).substr(head.size(), korvel::base64::encodedSize(kFileSize));
    const std::string reply = R"({"id":1)" + readTail;
    writeFile(replyFile, reply.data(), reply.size());
    const std::string request = writeRequestHead(1, "/dev/null") + std::string(base64) + "\"}\n";
    writeFile(requestFile, request.data(), request.size());
  }

  static std::string writeRequestHead(std::uint64_t id, std::string_view path) {
    return fsRequest(id, "writeFile", path) + R"(,"data":")";
  }
};

// ---- single requests against sftp ----

struct Single {
  Fixture& f;

  double agentRead(Agent& agent) {
    const auto id = agent.nextId();
    const std::string request = fsRequest(id, "readFile", f.big) + "}\n";
    ReplyReader reader(agent.output());
    const auto start = Clock::now();
    agent.send(request);
    if (reader.next(f.readTail) != id) die("readFile: wrong id");
    return millisecondsSince(start);
  }

  double agentWrite(Agent& agent) {
    const auto id = agent.nextId();
    const std::string head = Fixture::writeRequestHead(id, f.agentOut);
    ReplyReader reader(agent.output());
    const auto start = Clock::now();
    agent.send(head);
    agent.send(f.base64);
    agent.send("\"}\n");
    if (reader.next(f.writeTail) != id) die("writeFile: wrong id");
    return millisecondsSince(start);
  }

  // The whole session: start, hello, one request, end of input, exit.
  double fresh(double (Single::*request)(Agent&)) {
    const auto start = Clock::now();
    {
      Agent agent;
      (this->*request)(agent);
      if (!agent.finish()) die("agent exit status");
    }
    return millisecondsSince(start);
  }

  double sftp(const std::string& batch) {
    const auto start = Clock::now();
    runSftp(f.dir.path(), batch);
    return millisecondsSince(start);
  }

  // One "get" or "put" inside a batch, after the first: a batch of count
  // less a batch of one, shared out. (In one sftp session the transfers
  // after the first take longer than the first.)
  double sftpInBatch(const std::string& command, int count) {
    std::string batch;
    for (int i = 0; i < count; ++i) batch += command + "\n";
    std::vector<double> whole, one;
    for (int i = 0; i < 3; ++i) {
      whole.push_back(sftp(batch));
      one.push_back(sftp(command));
    }
    return (median(whole) - median(one)) / (count - 1);
  }

  void checkWritten() {
    std::FILE* file = std::fopen(f.agentOut.c_str(), "rb");
    korvel::ByteBuffer back(kFileSize + 1);
    const std::size_t n = file != nullptr ? std::fread(back.data(), 1, back.size(), file) : 0;
    if (file != nullptr) std::fclose(file);
    if (n != kFileSize || std::memcmp(back.data(), f.data.data(), kFileSize) != 0) die("writeFile wrote other bytes");
  }

  void run(Results& results, bool quick) {
    const int reps = quick ? 3 : 5;
    const std::string get = "get " + f.big + " " + f.sftpOut;
    const std::string put = "put " + f.big + " " + f.sftpOut;
    std::vector<double> agentFresh, sftpFresh;
    for (int i = 0; i < reps; ++i) {
      agentFresh.push_back(fresh(&Single::agentRead));
      sftpFresh.push_back(sftp(get));
    }
    results.add({"readfile_fresh", "readFile 64 MiB, fresh session vs get", 1, median(agentFresh), median(sftpFresh),
                 "ms", "<= 1.3x", median(agentFresh) <= 1.3 * median(sftpFresh)});
    agentFresh.clear();
    sftpFresh.clear();
    for (int i = 0; i < reps; ++i) {
      agentFresh.push_back(fresh(&Single::agentWrite));
      sftpFresh.push_back(sftp(put));
    }
    checkWritten();
    results.add({"writefile_fresh", "writeFile 64 MiB, fresh session vs put", 1, median(agentFresh),
                 median(sftpFresh), "ms", "<= 2.0x", median(agentFresh) <= 2.0 * median(sftpFresh)});

    const int batch = quick ? 3 : 8;
    Agent agent;
    std::vector<double> reads, writes;
    agentRead(agent);
    agentWrite(agent);
    for (int i = 0; i < batch; ++i) {
      reads.push_back(agentRead(agent));
      writes.push_back(agentWrite(agent));
    }
    const double get1 = sftpInBatch(get, batch);
    results.add({"readfile_warm", "readFile 64 MiB, agent in use vs get in a batch", 1, median(reads), get1, "ms",
                 "<= 0.8x", median(reads) <= 0.8 * get1});
    const double put1 = sftpInBatch(put, batch);
    results.add({"writefile_warm", "writeFile 64 MiB, agent in use vs put in a batch", 1, median(writes), put1, "ms",
                 "<= 1.1x", median(writes) <= 1.1 * put1});
  }
};

// ---- many large requests in flight ----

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
    const auto idle = statusKiB(agent.pid(), "VmRSS:");
    std::string requests;
    for (std::size_t i = 1; i <= n; ++i) requests += fsRequest(i, "readFile", f.big) + "}\n";
    ReplyReader reader(agent.output());
    IdCheck ids(1, n);
    const auto start = Clock::now();
    agent.send(requests);
    for (std::size_t i = 0; i < n; ++i) ids.see(reader.next(f.readTail));
    const double seconds = secondsSince(start);
    const auto peak = statusKiB(agent.pid(), "VmHWM:");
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
    const auto idle = statusKiB(agent.pid(), "VmRSS:");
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
    const auto peak = statusKiB(agent.pid(), "VmHWM:");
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

// ---- many small requests in flight ----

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

// ---- git status in flight ----

struct GitStatus {
  static constexpr int kRuns = 64;
  Repository repo{2000};
  std::vector<std::string> env;  // git's environment as the agent sets it
  std::vector<char*> envp;
  std::string expected;          // what one `git status` prints
  std::string tail;

  const std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain"};

  GitStatus() {
    // Changes for status to report: one file modified, one untracked.
    writeFile(repo.path() + "/d0/f0", "changed\n", 8);
    writeFile(repo.path() + "/untracked", "new\n", 4);
    const std::vector<std::pair<std::string, std::string>> fixed{
        {"GIT_EDITOR", "true"}, {"GIT_PAGER", "cat"}, {"GIT_SEQUENCE_EDITOR", "true"},
        {"GIT_TERMINAL_PROMPT", "0"}, {"LANG", "C"}, {"LC_ALL", "C"}};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(fixed.begin(), fixed.end(),
                                  [&](const auto& kv) { return entry.rfind(kv.first + "=", 0) == 0; });
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : fixed) env.push_back(name + "=" + value);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    expected = direct(1).front();
    if (expected.find("d0/f0") == std::string::npos) die("git status printed: " + expected);
    tail = R"(,"kind":"result","value":{"exitCode":0,"stderr":"","stdout":")" +
           korvel::base64::encode(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()) +
           "\"}}\n";
  }

  // n runs started at once, their output drained together; the standard
  // output of each.
  std::vector<std::string> direct(int n) {
    struct Run {
      pid_t pid;
      korvel::UniqueFd in, out, err;
      std::string stdoutText;
    };
    std::vector<Run> runs(static_cast<std::size_t>(n));
    std::vector<std::string> argv{"git", "-c", "color.ui=false", "-c", "core.quotepath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& r : runs) {
      r.pid = spawnWithPipes("git", argv, repo.path(), r.in, r.out, r.err, envp.data());
      r.in.reset();
    }
    std::vector<pollfd> fds;
    for (auto& r : runs) {
      fds.push_back({r.out.get(), POLLIN, 0});
      fds.push_back({r.err.get(), POLLIN, 0});
    }
    std::size_t open = fds.size();
    char chunk[65536];
    while (open > 0) {
      if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0 && errno != EINTR) die("poll");
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
          if (i % 2 == 0) runs[i / 2].stdoutText.append(chunk, static_cast<std::size_t>(got));
          continue;
        }
        fds[i].fd = -1;
        --open;
      }
    }
    std::vector<std::string> outputs;
    for (auto& r : runs) {
      int status = 0;
      ::waitpid(r.pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("git status failed");
      outputs.push_back(std::move(r.stdoutText));
    }
    return outputs;
  }

  double viaAgent(Agent& agent, std::uint64_t firstId) {
    std::string requests;
    std::string argsJson;
    for (const auto& a : args) argsJson += (argsJson.empty() ? "\"" : ",\"") + a + "\"";
    for (int i = 0; i < kRuns; ++i) {
      requests += R"({"kind":"request","id":)" + std::to_string(firstId + static_cast<std::uint64_t>(i)) +
                  R"(,"operation":"git","cwd":")" + repo.path() + R"(","args":[)" + argsJson + "]}\n";
    }
    ReplyReader reader(agent.output());
    IdCheck ids(firstId, kRuns);
    const auto start = Clock::now();
    agent.send(requests);
    for (int i = 0; i < kRuns; ++i) ids.see(reader.next(tail));
    return millisecondsSince(start);
  }

  double directTimed() {
    const auto start = Clock::now();
    auto outputs = direct(kRuns);
    const double ms = millisecondsSince(start);
    for (const auto& o : outputs)
      if (o != expected) die("git status printed other text");
    return ms;
  }

  void run(Results& results, bool quick) {
    Agent agent;
    std::uint64_t id = 1;
    viaAgent(agent, id);
    id += kRuns;
    directTimed();
    std::vector<double> agentMs, directMs;
    for (int i = 0; i < (quick ? 3 : 7); ++i) {
      agentMs.push_back(viaAgent(agent, id));
      id += kRuns;
      directMs.push_back(directTimed());
    }
    results.add({"git_status", "git status in flight vs the same runs started directly", kRuns, median(agentMs),
                 median(directMs), "ms", "<= 1.15x", median(agentMs) <= 1.15 * median(directMs)});
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--out" && i + 1 < argc) {
      options.out = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--out RESULTS.tsv] [--only single|inflight|lstat|git]...\n", argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
  if (wanted("single") && ::access(kSftpServer, X_OK) != 0) {
    std::printf("scale: %s is missing (Debian package openssh-sftp-server)\n", kSftpServer);
    return 1;
  }
  Results results(options.out, korvel::bench::usableCpuCount());
  Fixture fixture;
  if (wanted("single")) Single{fixture}.run(results, options.quick);
  if (wanted("inflight")) InFlight{fixture}.run(results, options.quick);
  if (wanted("lstat")) Lstat{fixture}.run(results, options.quick);
  if (wanted("git")) GitStatus{}.run(results, options.quick);
  return 0;
}
