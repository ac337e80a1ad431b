// Reading request lines: one huge Base64 member and many small lines.
#include <benchmark/benchmark.h>

#include <string>

#include "core/arguments.hpp"
#include "core/request_parser.hpp"

namespace {

std::string bigLine() {
  // 89,478,488 Base64 characters: the "data" of a 64 MiB write.
  std::string line = R"({"kind":"request","id":1,"operation":"fs","method":"writeFile","path":"/tmp/x","data":")";
  line.append(89478488, 'A');
  line += "\"}\n";
  return line;
}

void BM_ParseBigLine(benchmark::State& state) {
  static const std::string line = bigLine();
  korvel::RequestParser parser;
  for (auto _ : state) {
    auto v = parser.parse(line);
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseBigLine)->Unit(benchmark::kMillisecond);

void BM_Parse200kSmallLines(benchmark::State& state) {
  std::string line = R"({"kind":"request","id":123456,"operation":"fs","method":"stat","path":"/Users/someone/src/project/file.txt"})";
  korvel::RequestParser parser;
  for (auto _ : state) {
    for (int i = 0; i < 200000; ++i) {
      auto v = parser.parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_Parse200kSmallLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
