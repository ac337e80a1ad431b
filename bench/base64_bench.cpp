// Base64 of a 64 MiB payload on every path this CPU runs, the first one the
// default: encoded in the pieces the reply writer uses (48 KiB of bytes into
// a 64 KiB buffer that stays in cache), and decoded from one 89 MB text into
// one buffer, as a writeFile's "data" is. One piece encoded again and again
// shows the encoder's own speed, with the payload's memory out of the way.
// Rates count payload bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/wire/base64.hpp"

namespace {

constexpr std::size_t kPayload = 64u << 20;
constexpr std::size_t kPiece = 49152;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPayload);
    std::mt19937_64 random(12);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  }();
  return bytes;
}

korvel::base64::Path pathOf(benchmark::State& state) {
  const auto path = korvel::base64::paths()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(korvel::base64::name(path));
  return path;
}

void BM_Encode64MiB(benchmark::State& state) {
  const auto path = pathOf(state);
  const auto& bytes = payload();
  std::vector<char> piece(korvel::base64::encodedSize(kPiece));
  for (auto _ : state) {
    for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
      korvel::base64::encodeInto(bytes.data() + i, std::min(kPiece, bytes.size() - i), piece.data(), path);
      benchmark::DoNotOptimize(piece.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodePieceInCache(benchmark::State& state) {
  const auto path = pathOf(state);
  const auto& bytes = payload();
  std::vector<char> piece(korvel::base64::encodedSize(kPiece));
  for (auto _ : state) {
    korvel::base64::encodeInto(bytes.data(), kPiece, piece.data(), path);
    benchmark::DoNotOptimize(piece.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

void BM_Decode64MiB(benchmark::State& state) {
  const auto path = pathOf(state);
  const auto& bytes = payload();
  static const std::string text = korvel::base64::encode(bytes.data(), bytes.size());
  for (auto _ : state) {
    auto decoded = korvel::base64::decode(text, path);
    if (!decoded || decoded->size() != bytes.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

const int kPaths = static_cast<int>(korvel::base64::paths().size());
BENCHMARK(BM_Encode64MiB)->DenseRange(0, kPaths - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePieceInCache)->DenseRange(0, kPaths - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode64MiB)->DenseRange(0, kPaths - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
