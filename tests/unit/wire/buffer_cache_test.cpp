// The buffer cache: a block given back serves the next request that fits,
// the free blocks kept stay within their bound (the largest stay), and the
// two users, ByteBuffer and the request parser, take their large buffers
// from here and nothing small; and a kept block goes back to the system once
// it has been idle for its time.
#include "core/memory/buffer_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/memory/byte_buffer.hpp"
#include "core/wire/request_parser.hpp"

namespace korvel {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

class BufferCache : public ::testing::Test {
 protected:
  void SetUp() override { buffer_cache::releaseKept(); }
  void TearDown() override { buffer_cache::releaseKept(); }
};

TEST_F(BufferCache, AReleasedBlockServesTheSmallestRequestThatFits) {
  void* small = buffer_cache::allocate(3 * kMiB + 1);  // a 4 MiB block
  void* large = buffer_cache::allocate(8 * kMiB);
  buffer_cache::release(small);
  buffer_cache::release(large);
  EXPECT_EQ(buffer_cache::keptBytes(), 12 * kMiB);

  struct Case {
    std::size_t bytes;
    void* expected;
  };
  const Case cases[] = {{kMiB, small}, {4 * kMiB, small}, {4 * kMiB + 1, large}, {8 * kMiB, large}};
  for (const auto& c : cases) {
    void* p = buffer_cache::allocate(c.bytes);
    EXPECT_EQ(p, c.expected) << c.bytes;
    std::memset(p, 0xA5, c.bytes);  // the whole request is usable
    buffer_cache::release(p);
  }
  // Nothing kept fits: a new block, and the old ones stay.
  void* fresh = buffer_cache::allocate(8 * kMiB + 1);
  EXPECT_NE(fresh, small);
  EXPECT_NE(fresh, large);
  EXPECT_EQ(buffer_cache::keptBytes(), 12 * kMiB);
  buffer_cache::release(fresh);
}

TEST_F(BufferCache, FreeBlocksStayWithinTheBoundLargestFirst) {
  void* a = buffer_cache::allocate(64 * kMiB);
  void* b = buffer_cache::allocate(64 * kMiB);
  void* c = buffer_cache::allocate(120 * kMiB);
  buffer_cache::release(a);
  buffer_cache::release(b);
  EXPECT_EQ(buffer_cache::keptBytes(), 128 * kMiB);
  // 248 MiB, and 184 MiB, would exceed the bound: the two smaller blocks go.
  buffer_cache::release(c);
  EXPECT_EQ(buffer_cache::keptBytes(), 120 * kMiB);
  EXPECT_LE(buffer_cache::keptBytes(), buffer_cache::kKeptBytes);
  void* again = buffer_cache::allocate(64 * kMiB);
  EXPECT_EQ(again, c);
  buffer_cache::release(again);
}

TEST_F(BufferCache, ByteBuffersTakeOnlyLargeBuffersFromTheCache) {
  const void* first;
  {
    ByteBuffer big(2 * kMiB);
    ByteBuffer small(kMiB - 1);
    first = big.data();
  }
  EXPECT_EQ(buffer_cache::keptBytes(), 2 * kMiB);
  ByteBuffer again(2 * kMiB);
  EXPECT_EQ(static_cast<const void*>(again.data()), first);
  EXPECT_EQ(buffer_cache::keptBytes(), 0u);
}

TEST_F(BufferCache, ARequestsLargeStringComesFromTheCache) {
  const std::string data(3 * kMiB, 'A');
  {
    auto parsed = parseRequest(R"({"id":1,"data":")" + data + R"("})");
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ(buffer_cache::keptBytes(), 0u);
    // A copy shares the memory resource and is freed through it as well.
    auto copy = parsed->get_object();
    EXPECT_EQ(copy.at("data").as_string(), data);
    EXPECT_EQ(copy.at("id").as_uint64(), 1u);
  }
  EXPECT_GE(buffer_cache::keptBytes(), 2 * 3 * kMiB);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Polls keptBytes until it differs from bytes; the moment it was seen.
std::chrono::steady_clock::time_point keptChangesFrom(std::size_t bytes) {
  const auto bound = std::chrono::steady_clock::now() + 10 * kBufferKeepTime;
  while (buffer_cache::keptBytes() == bytes && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::chrono::steady_clock::now();
}

TEST_F(BufferCache, KeptBlocksGoBackToTheSystemOnceIdleForTheirTime) {
  using Clock = std::chrono::steady_clock;
  void* early = buffer_cache::allocate(4 * kMiB);
  void* late = buffer_cache::allocate(8 * kMiB);
  const auto earlyReleased = Clock::now();
  buffer_cache::release(early);
  std::this_thread::sleep_for(kBufferKeepTime / 2);
  const auto lateReleased = Clock::now();
  buffer_cache::release(late);
  ASSERT_EQ(buffer_cache::keptBytes(), 12 * kMiB);

  // Each block's time runs from its own release: the early one goes first,
  // never before its time, and the late one stays until its own has passed.
  const auto firstChange = keptChangesFrom(12 * kMiB);
  const std::size_t left = buffer_cache::keptBytes();
  EXPECT_GE(firstChange - earlyReleased, kBufferKeepTime);
  if (left == 0) {
    EXPECT_GE(firstChange - lateReleased, kBufferKeepTime) << "the late block went before its time";
  } else {
    EXPECT_EQ(left, 8 * kMiB) << "the early block should be the one gone";
    const auto secondChange = keptChangesFrom(8 * kMiB);
    EXPECT_GE(secondChange - lateReleased, kBufferKeepTime);
  }
  EXPECT_EQ(buffer_cache::keptBytes(), 0u) << "idle blocks were kept beyond their time";
}

}  // namespace
}  // namespace korvel
