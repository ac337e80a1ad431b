// Reading request lines: one huge Base64 member and many small lines, from a
// descriptor through LineReader into RequestParser, as the message loop does.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/memory/buffer_cache.hpp"
#include "core/wire/line_reader.hpp"
#include "core/wire/request_parser.hpp"
#include "support/system.hpp"

// Counts allocations large enough to hold the big string, to show how many
// copies of it a parse makes besides the line buffer: those of operator new
// here, plus the kept large blocks the parser takes its large strings from.
static std::atomic<long> gLargeAllocations{0};
constexpr std::size_t kLarge = 64u << 20;

void* operator new(std::size_t n) {
  if (n >= kLarge) gLargeAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
// g++ cannot see that the replaced operator new above allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// An in-memory file holding `copies` copies of line.
int memoryFile(const std::string& line, int copies) {
  int fd = korvel::bench::anonymousFile().release();
  for (int i = 0; i < copies; ++i)
    for (std::size_t off = 0; off < line.size();) off += static_cast<std::size_t>(::write(fd, line.data() + off, line.size() - off));
  return fd;
}

std::string bigLine() {
  // 89,478,488 Base64 characters: the "data" of a 64 MiB write.
  std::string line = R"({"kind":"request","id":1,"operation":"fs","method":"writeFile","path":"/tmp/x","data":")";
  line.append(89478488, 'A');
  line += "\"}\n";
  return line;
}

void BM_ReadAndParseBigLine(benchmark::State& state) {
  static const std::string line = bigLine();
  static const int fd = memoryFile(line, 1);
  korvel::RequestParser parser;
  long large = 0;
  for (auto _ : state) {
    // The first large line of a process: no kept block to parse into either.
    state.PauseTiming();
    korvel::buffer_cache::releaseKept();
    state.ResumeTiming();
    ::lseek(fd, 0, SEEK_SET);
    korvel::LineReader reader(fd);
    std::string_view view;
    if (reader.next(view) != korvel::LineReader::Status::line) state.SkipWithError("read failed");
    long before = gLargeAllocations.load() + static_cast<long>(korvel::buffer_cache::blocksHandedOut());
    auto v = parser.parse(view);
    large = gLargeAllocations.load() + static_cast<long>(korvel::buffer_cache::blocksHandedOut()) - before;
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["copies_of_big_string"] = static_cast<double>(large);
}
BENCHMARK(BM_ReadAndParseBigLine)->Unit(benchmark::kMillisecond);

// The message loop keeps one reader for the life of the process, so after the
// first large line its buffer pages are already mapped.
void BM_ReadAndParseBigLineSteady(benchmark::State& state) {
  static const std::string line = bigLine();
  static const int fd = memoryFile(line, 1);
  korvel::RequestParser parser;
  // Rewinding the memory file between lines measures the reader and the
  // parser, not the kernel's pipe.
  korvel::LineReader reader(fd);
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    std::string_view view;
    if (reader.next(view) != korvel::LineReader::Status::line) state.SkipWithError("read failed");
    auto v = parser.parse(view);
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadAndParseBigLineSteady)->Unit(benchmark::kMillisecond);

void BM_ReadAndParse200kSmallLines(benchmark::State& state) {
  static const std::string line =
      R"({"kind":"request","id":123456,"operation":"fs","method":"stat","path":"/Users/someone/src/project/file.txt"})"
      "\n";
  static const int fd = memoryFile(line, 200000);
  korvel::RequestParser parser;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    korvel::LineReader reader(fd);
    std::string_view view;
    int n = 0;
    while (reader.next(view) == korvel::LineReader::Status::line) {
      auto v = parser.parse(view);
      benchmark::DoNotOptimize(v);
      ++n;
    }
    if (n != 200000) state.SkipWithError("lost lines");
  }
}
BENCHMARK(BM_ReadAndParse200kSmallLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
