#include "core/wire/base64.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/wire/base64_simd.hpp"

namespace korvel {
namespace {

std::string decoded(std::string_view text) {
  auto bytes = base64::decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<refused>");
}

std::string decoded(std::string_view text, base64::Path path) {
  auto bytes = base64::decode(text, path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<refused>");
}

std::string encoded(const std::string& data, base64::Path path) {
  std::string text(base64::encodedSize(data.size()), '\0');
  base64::encodeInto(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), text.data(), path);
  return text;
}

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\xfd\x00\x3f", 5), "//79AD8="}};
  for (const auto& [plain, text] : vectors)
    EXPECT_EQ(base64::encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), text);
}

TEST(Base64, RoundTripsEveryLengthRemainder) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    auto encoded = base64::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    EXPECT_EQ(encoded.size(), base64::encodedSize(data.size()));
    EXPECT_EQ(decoded(encoded), data);
    data.push_back(static_cast<char>(i * 37));
  }
}

TEST(Base64, AcceptsOnlyCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", "<refused>"},          // unpadded
      {"Zm8", "<refused>"},         // unpadded
      {"Zg==\n", "<refused>"},      // trailing line feed
      {"Zm 9v", "<refused>"},       // white space
      {"-_-_", "<refused>"},        // URL-safe alphabet
      {"Zh==", "<refused>"},        // surplus bits before "=="
      {"Zm9=", "<refused>"},        // surplus bits before "="
      {"Z===", "<refused>"},        // three "="
      {"====", "<refused>"},
      {"Zg==Zg==", "<refused>"},    // "=" before the last group
      {"Z=g=", "<refused>"},        // symbol after "="
      {"Zm9v\xc3\xa9YmE=", "<refused>"},  // non-ASCII
  };
  for (base64::Path path : base64::paths())
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text, path), c.expected) << base64::name(path) << ": " << c.text;
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

// The decoder works on several groups per step (two in the portable loop,
// 8 or 16 in a vector kernel) and judges bad characters once per text or per
// step, so a bad character must be caught wherever it stands: in any place of
// a wide step, of a single group, in the last group, and in texts of every
// length around those boundaries. Every path this CPU runs is tried.
TEST(Base64, RefusesABadCharacterAtAnyPosition) {
  const char bad[] = {'=', '*', '-', '_', ' ', '\n', '\0', '\x80', '\xff'};
  for (base64::Path path : base64::paths())
    for (std::size_t groups = 1; groups <= 40; ++groups) {
      std::string data(groups * 3, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 89 + groups);
      const auto text = base64::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      ASSERT_EQ(decoded(text, path), data);
      for (std::size_t at = 0; at < text.size(); ++at)
        for (char c : bad) {
          std::string spoiled = text;
          spoiled[at] = c;
          // "=" in the last two places is padding, judged by its own rules.
          if (c == '=' && at + 2 >= text.size()) continue;
          EXPECT_EQ(decoded(spoiled, path), "<refused>")
              << base64::name(path) << ", " << groups << " groups, " << int(c) << " at " << at;
        }
    }
}

// Vector kernels take the front of a text in steps of 24 or 48 bytes, 32 or
// 64 characters, and leave the rest to the portable code; every length from
// nothing to several steps and every remainder must come out the same as the
// portable path, byte for byte, and decode back.
TEST(Base64, EveryPathMatchesThePortableOne) {
  std::mt19937 random(7);
  for (std::size_t n = 0; n <= 200; ++n)
    for (int round = 0; round < 4; ++round) {
      std::string data(n, '\0');
      for (auto& c : data) c = static_cast<char>(random());
      const std::string text = encoded(data, base64::Path::portable);
      ASSERT_EQ(decoded(text, base64::Path::portable), data) << n;
      for (base64::Path path : base64::paths()) {
        ASSERT_EQ(encoded(data, path), text) << base64::name(path) << ", " << n << " bytes";
        ASSERT_EQ(decoded(text, path), data) << base64::name(path) << ", " << n << " bytes";
      }
    }
}

// Every 6-bit value in every one of the four places of a group, so each of
// the vector kernels' range classes ("A"-"Z", "a"-"z", "0"-"9", "+", "/") is
// met in every lane, and every byte value in every place of a step.
TEST(Base64, EveryPathMapsEverySymbolInEveryPlace) {
  std::string data;
  for (int i = 0; i < 64 * 4; ++i) {
    // Three bytes whose four 6-bit values are i, i+1, i+2, i+3 (mod 64).
    const std::uint32_t v = (std::uint32_t(i % 64) << 18) | (std::uint32_t((i + 1) % 64) << 12) |
                            (std::uint32_t((i + 2) % 64) << 6) | std::uint32_t((i + 3) % 64);
    data += static_cast<char>(v >> 16);
    data += static_cast<char>(v >> 8);
    data += static_cast<char>(v);
  }
  for (int b = 0; b < 256 * 3; ++b) data += static_cast<char>(b / 3 + b % 3 * 85);
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string shifted = data.substr(shift);
    const std::string text = encoded(shifted, base64::Path::portable);
    for (base64::Path path : base64::paths()) {
      EXPECT_EQ(encoded(shifted, path), text) << base64::name(path);
      EXPECT_EQ(decoded(text, path), shifted) << base64::name(path);
    }
  }
}

// An encoder kernel reads ahead of the bytes it consumes; it must neither read
// past the end of data nor write past the characters of what it was given,
// which a guarded buffer on each side shows.
TEST(Base64, EveryPathStaysInsideItsBuffers) {
  for (base64::Path path : base64::paths())
    for (std::size_t n = 0; n <= 200; ++n) {
      std::vector<std::uint8_t> data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
      std::string out(base64::encodedSize(n) + 64, '#');
      base64::encodeInto(data.data(), n, out.data() + 32, path);
      EXPECT_EQ(out.substr(0, 32), std::string(32, '#')) << base64::name(path) << ", " << n;
      EXPECT_EQ(out.substr(32 + base64::encodedSize(n)), std::string(32, '#')) << base64::name(path) << ", " << n;
    }
}

// n bytes that end exactly where a page that allows no access begins: a read
// or a write one byte past them faults, in a release build too.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = (n + page - 1) / page * page + page;  // at least one page before the guard
    mapped_ = usable + page;
    void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(base);
    if (::mprotect(base_ + usable, page, PROT_NONE) != 0) return;
    data_ = base_ + usable - n;
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
  }
  std::uint8_t* data() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;  // nullptr when the guard could not be set
  std::size_t mapped_ = 0;
};

// Characters of body text (whole groups, no padding) one vector decoder
// step consumed, writing into out; 0 for a path without a vector decoder.
std::size_t decodeSteps(base64::Path path, const char* text, std::size_t n, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
#ifdef KORVEL_BASE64_AVX2
  if (path == base64::Path::avx2) return base64::simd::decodeAvx2(in, n, out);
#endif
#ifdef KORVEL_BASE64_NEON
  if (path == base64::Path::neon) return base64::simd::decodeNeon(in, n, out);
#endif
  (void)path, (void)in, (void)n, (void)out;
  return 0;
}

// The vector kernels load and store whole registers, and step past what
// belongs to them by a margin: with their input and their output each ending
// at a guard page, every length from 0 to 300 bytes must stay inside both.
TEST(Base64, EveryPathStaysInsideBuffersThatEndAtAGuardPage) {
  std::mt19937 random(5);
  for (base64::Path path : base64::paths())
    for (std::size_t n = 0; n <= 300; ++n) {
      std::string data(n, '\0');
      for (auto& c : data) c = static_cast<char>(random());
      const std::string text = encoded(data, base64::Path::portable);

      GuardedBuffer in(n), out(text.size());
      ASSERT_TRUE(in.data() && out.data());
      std::memcpy(in.data(), data.data(), n);
      base64::encodeInto(in.data(), n, out.chars(), path);
      EXPECT_EQ(std::string(out.chars(), text.size()), text) << base64::name(path) << ", " << n << " bytes";

      // The decoder kernels see the body, every group but the last, and an
      // output with room for just its bytes.
      const std::size_t body = text.empty() ? 0 : text.size() - 4;
      GuardedBuffer bodyText(body), bytes(body / 4 * 3);
      ASSERT_TRUE(bodyText.data() && bytes.data());
      std::memcpy(bodyText.chars(), text.data(), body);
      const std::size_t consumed = decodeSteps(path, bodyText.chars(), body, bytes.data());
      EXPECT_EQ(std::string(bytes.chars(), consumed / 4 * 3), data.substr(0, consumed / 4 * 3))
          << base64::name(path) << ", " << n << " bytes";

      // Decoding over the text reads up to its very end.
      GuardedBuffer whole(text.size());
      ASSERT_TRUE(whole.data());
      std::memcpy(whole.chars(), text.data(), text.size());
      auto size = base64::decodeInPlace(whole.chars(), text.size(), path);
      ASSERT_TRUE(size) << base64::name(path) << ", " << n << " bytes";
      EXPECT_EQ(std::string(whole.chars(), *size), data) << base64::name(path) << ", " << n << " bytes";
    }
}

TEST(Base64, DefaultPathIsTheFastestTheCpuRuns) {
  const auto paths = base64::paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), base64::Path::portable);
#if defined(__aarch64__)
  EXPECT_EQ(paths.front(), base64::Path::neon);
#elif defined(__x86_64__)
  // The compiler's own CPU check is the independent witness here: a fault in
  // the agent's detection would otherwise leave every other test passing on
  // the portable path alone.
  EXPECT_EQ(paths.front() == base64::Path::avx2, __builtin_cpu_supports("avx2") != 0);
#endif
  // A path this CPU lacks runs the portable code instead of faulting.
  for (base64::Path path : {base64::Path::avx2, base64::Path::neon})
    EXPECT_EQ(decoded("Zm9vYmFy", path), "foobar") << base64::name(path);
}

// Decoding over the text itself must give what decoding into a new buffer
// gives, on every path: each step's store stays behind the characters it has
// loaded, so long texts (several vector steps), every remainder, and texts
// refused at any place all agree.
TEST(Base64, DecodingInPlaceGivesWhatDecodingGives) {
  std::mt19937 random(11);
  std::vector<std::string> texts{"", "=", "QQ", "QQ=", "QQ==", "QR==", "Q===", "QUJD", "QUJ=", "QUJDRA=="};
  for (std::size_t n : {1u, 23u, 24u, 47u, 48u, 96u, 145u, 1000u}) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    const std::string text = encoded(data, base64::Path::portable);
    texts.push_back(text);
    // Refused at the front, in a vector step, in the portable tail, at the end.
    for (std::size_t at : {std::size_t{0}, text.size() / 3, text.size() - std::min<std::size_t>(5, text.size()),
                           text.size() - 1}) {
      std::string bad = text;
      bad[at] = '*';
      texts.push_back(bad);
    }
  }
  for (base64::Path path : base64::paths())
    for (const auto& text : texts) {
      std::string buffer = text;
      auto size = base64::decodeInPlace(buffer.data(), buffer.size(), path);
      const std::string inPlace = size ? buffer.substr(0, *size) : "<refused>";
      EXPECT_EQ(inPlace, decoded(text, path)) << base64::name(path) << ": " << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace korvel
