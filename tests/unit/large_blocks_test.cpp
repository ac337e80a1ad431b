// Kept large blocks: a block given back serves the next request that fits,
// the free blocks kept stay within their bound (the largest stay), and the
// two users, ByteBuffer and the request parser, take their large buffers
// from here and nothing small; and a kept block goes back to the system once
// it has been idle for its time.
#include "core/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/byte_buffer.hpp"
#include "core/request_parser.hpp"

namespace korvel {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

class LargeBlocks : public ::testing::Test {
 protected:
  void SetUp() override { large_blocks::releaseKept(); }
  void TearDown() override { large_blocks::releaseKept(); }
};

TEST_F(LargeBlocks, AReleasedBlockServesTheSmallestRequestThatFits) {
  void* small = large_blocks::allocate(3 * kMiB + 1);  // a 4 MiB block
  void* large = large_blocks::allocate(8 * kMiB);
  large_blocks::release(small);
  large_blocks::release(large);
  EXPECT_EQ(large_blocks::keptBytes(), 12 * kMiB);

  struct Case {
    std::size_t bytes;
    void* expected;
  };
  const Case cases[] = {{kMiB, small}, {4 * kMiB, small}, {4 * kMiB + 1, large}, {8 * kMiB, large}};
  for (const auto& c : cases) {
    void* p = large_blocks::allocate(c.bytes);
    EXPECT_EQ(p, c.expected) << c.bytes;
    std::memset(p, 0xA5, c.bytes);  // the whole request is usable
    large_blocks::release(p);
  }
  // Nothing kept fits: a new block, and the old ones stay.
  void* fresh = large_blocks::allocate(8 * kMiB + 1);
  EXPECT_NE(fresh, small);
  EXPECT_NE(fresh, large);
  EXPECT_EQ(large_blocks::keptBytes(), 12 * kMiB);
  large_blocks::release(fresh);
}

TEST_F(LargeBlocks, FreeBlocksStayWithinTheBoundLargestFirst) {
  void* a = large_blocks::allocate(64 * kMiB);
  void* b = large_blocks::allocate(64 * kMiB);
  void* c = large_blocks::allocate(120 * kMiB);
  large_blocks::release(a);
  large_blocks::release(b);
  EXPECT_EQ(large_blocks::keptBytes(), 128 * kMiB);
  // 248 MiB, and 184 MiB, would exceed the bound: the two smaller blocks go.
  large_blocks::release(c);
  EXPECT_EQ(large_blocks::keptBytes(), 120 * kMiB);
  EXPECT_LE(large_blocks::keptBytes(), large_blocks::kKeptBytes);
  void* again = large_blocks::allocate(64 * kMiB);
  EXPECT_EQ(again, c);
  large_blocks::release(again);
}

TEST_F(LargeBlocks, ByteBuffersTakeOnlyLargeBuffersFromTheCache) {
  const void* first;
  {
    ByteBuffer big(2 * kMiB);
    ByteBuffer small(kMiB - 1);
    first = big.data();
  }
  EXPECT_EQ(large_blocks::keptBytes(), 2 * kMiB);
  ByteBuffer again(2 * kMiB);
  EXPECT_EQ(static_cast<const void*>(again.data()), first);
  EXPECT_EQ(large_blocks::keptBytes(), 0u);
}

TEST_F(LargeBlocks, ARequestsLargeStringComesFromTheCache) {
  const std::string data(3 * kMiB, 'A');
  {
    auto parsed = parseRequest(R"({"id":1,"data":")" + data + R"("})");
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ(large_blocks::keptBytes(), 0u);
    // A copy shares the memory resource and is freed through it as well.
    auto copy = parsed->get_object();
    EXPECT_EQ(copy.at("data").as_string(), data);
    EXPECT_EQ(copy.at("id").as_uint64(), 1u);
  }
  EXPECT_GE(large_blocks::keptBytes(), 2 * 3 * kMiB);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Polls keptBytes until it differs from bytes; the moment it was seen.
std::chrono::steady_clock::time_point keptChangesFrom(std::size_t bytes) {
  const auto bound = std::chrono::steady_clock::now() + 10 * large_blocks::kKeepFor;
  while (large_blocks::keptBytes() == bytes && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::chrono::steady_clock::now();
}

TEST_F(LargeBlocks, KeptBlocksGoBackToTheSystemOnceIdleForTheirTime) {
  using Clock = std::chrono::steady_clock;
  void* early = large_blocks::allocate(4 * kMiB);
  void* late = large_blocks::allocate(8 * kMiB);
  const auto earlyReleased = Clock::now();
  large_blocks::release(early);
  std::this_thread::sleep_for(large_blocks::kKeepFor / 2);
  const auto lateReleased = Clock::now();
  large_blocks::release(late);
  ASSERT_EQ(large_blocks::keptBytes(), 12 * kMiB);

  // Each block's time runs from its own release: the early one goes first,
  // never before its time, and the late one stays until its own has passed.
  const auto firstChange = keptChangesFrom(12 * kMiB);
  const std::size_t left = large_blocks::keptBytes();
  EXPECT_GE(firstChange - earlyReleased, large_blocks::kKeepFor);
  if (left == 0) {
    EXPECT_GE(firstChange - lateReleased, large_blocks::kKeepFor) << "the late block went before its time";
  } else {
    EXPECT_EQ(left, 8 * kMiB) << "the early block should be the one gone";
    const auto secondChange = keptChangesFrom(8 * kMiB);
    EXPECT_GE(secondChange - lateReleased, large_blocks::kKeepFor);
  }
  EXPECT_EQ(large_blocks::keptBytes(), 0u) << "idle blocks were kept beyond their time";
}

}  // namespace
}  // namespace korvel
