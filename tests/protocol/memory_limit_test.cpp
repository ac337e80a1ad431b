// Under an address-space limit (RLIMIT_AS, "ulimit -v" on shared hosts) the
// agent's virtual size stays in proportion to what it uses, and a request
// whose buffers the system refuses fails alone, with ENOMEM's EIO, while
// the others go on.
#include <sys/resource.h>

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Why the agent under test cannot run under a small address-space limit at
// all, if it cannot.
std::optional<std::string> whyNoLimit() {
  if (kSanitized) return "a sanitizer reserves terabytes of address space for its shadow memory";
  if (timeScale() > 1) return "an emulator's own mappings count against the limit";
  return std::nullopt;
}

AgentOptions limitedTo(rlim_t addressSpace) {
  AgentOptions options;
  options.limits = {{RLIMIT_AS, addressSpace}};
  return options;
}

constexpr rlim_t kMiB = rlim_t{1} << 20;

// 40 reads of 8 MiB at once hold about 500 MiB; the address space they take
// must not pass 2 GiB (it was 3 GiB, most of it reserved and never used).
TEST(MemoryLimit, ConcurrentReadsFitInTwoGibibytesOfAddressSpace) {
  if (auto why = whyNoLimit()) GTEST_SKIP() << *why;
  TempDir dir;
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  writeTextFile(dir / "eight", content);
  const std::string expected = base64Encode(content);

  AgentProcess agent(limitedTo(2048 * kMiB));
  agent.hello();
  constexpr std::uint64_t kReads = 40;
  std::string lines;
  for (std::uint64_t id = 1; id <= kReads; ++id)
    lines += boost::json::serialize(boost::json::object{{"kind", "request"}, {"id", id}, {"operation", "fs"},
                                                        {"method", "readFile"}, {"path", dir / "eight"}}) +
             "\n";
  agent.send(lines);
  std::set<std::uint64_t> answered;
  for (std::uint64_t i = 0; i < kReads; ++i) {
    auto reply = agent.readJson(std::chrono::seconds(60) * timeScale());
    ASSERT_TRUE(reply.is_object()) << "the agent died: " << agent.stderrText();
    auto& object = reply.as_object();
    ASSERT_EQ(textOf(object, "kind"), "result") << boost::json::serialize(object).substr(0, 200);
    EXPECT_TRUE(textOf(object, "value") == expected);
    answered.insert(object.at("id").to_number<std::uint64_t>());
  }
  EXPECT_EQ(answered.size(), kReads);
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0) << agent.stderrText();
}

// Under 64 MiB of address space a 64 MiB file's text (85 MiB) cannot exist:
// that read answers ENOMEM, and before and after it the agent serves small
// requests as ever.
TEST(MemoryLimit, ARequestWhoseBuffersCannotBeAllocatedFailsAlone) {
  if (auto why = whyNoLimit()) GTEST_SKIP() << *why;
  TempDir dir;
  writeTextFile(dir / "large", std::string(64 << 20, 'l'));
  writeTextFile(dir / "small", "small");

  AgentProcess agent(limitedTo(64 * kMiB));
  agent.hello();
  std::uint64_t id = 1;
  auto small = [&] { return agent.call(id++, fsRequest("readFile", {{"path", dir / "small"}})); };
  EXPECT_EQ(base64Decode(textResult(small())), "small");
  auto large = agent.call(id++, fsRequest("readFile", {{"path", dir / "large"}}));
  EXPECT_TRUE(isError(large, "EIO", "Cannot allocate memory (os error 12)")) << agent.stderrText();
  EXPECT_EQ(base64Decode(textResult(small())), "small");
  EXPECT_EQ(textOf(agent.call(id++, fsRequest("stat", {{"path", dir.path()}})), "kind"), "result");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0) << agent.stderrText();
}

}  // namespace
}  // namespace korvel::test
