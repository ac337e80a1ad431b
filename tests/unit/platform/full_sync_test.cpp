// The full sync's decision, with the system's calls stood in for: the cache
// flush is retried while interrupted, and any other refusal of it falls back
// to the plain sync, whose answer is the answer.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace korvel::platform {
namespace {

// What each stand-in answers, call after call (the last answer repeats), and
// the descriptors it was asked about.
struct Script {
  std::vector<int> answers;
  std::vector<int> calls;
  int next(int fd) {
    calls.push_back(fd);
    return answers[std::min(calls.size(), answers.size()) - 1];
  }
};
Script gDrain, gPlain;

int drainStandIn(int fd) noexcept { return gDrain.next(fd); }
int plainStandIn(int fd) noexcept { return gPlain.next(fd); }

int sync(std::vector<int> drain, std::vector<int> plain) {
  gDrain = {std::move(drain), {}};
  gPlain = {std::move(plain), {}};
  return fullSyncThrough(drainStandIn, plainStandIn, 7);
}

TEST(FullSync, ACacheFlushThatSucceedsNeedsNoPlainSync) {
  EXPECT_EQ(sync({0}, {EIO}), 0);
  EXPECT_EQ(gDrain.calls, std::vector<int>{7});
  EXPECT_TRUE(gPlain.calls.empty());
}

TEST(FullSync, AnInterruptedCacheFlushIsRetriedNotReplaced) {
  EXPECT_EQ(sync({EINTR, EINTR, 0}, {EIO}), 0);
  EXPECT_EQ(gDrain.calls.size(), 3u);
  EXPECT_TRUE(gPlain.calls.empty());
  // Interrupted, then refused: the plain sync after all.
  EXPECT_EQ(sync({EINTR, ENODEV}, {0}), 0);
  EXPECT_EQ(gDrain.calls.size(), 2u);
  EXPECT_EQ(gPlain.calls, std::vector<int>{7});
}

// Whatever the refusal (FIFOs and volumes without the flush, /dev/null's
// ENODEV, a read-only volume's EROFS, one nobody listed), the plain sync
// runs on the same descriptor and its answer, success or failure, is final.
TEST(FullSync, AnyOtherRefusalFallsBackToThePlainSync) {
  for (int refusal : {ENOTSUP, EINVAL, ENOTTY, ENODEV, EROFS, EIO, EBADF}) {
    SCOPED_TRACE(std::strerror(refusal));
    EXPECT_EQ(sync({refusal}, {0}), 0);
    EXPECT_EQ(gDrain.calls.size(), 1u);
    EXPECT_EQ(gPlain.calls, std::vector<int>{7});
    EXPECT_EQ(sync({refusal}, {EINTR, EIO}), EIO);
    EXPECT_EQ(gPlain.calls.size(), 2u);
  }
}

}  // namespace
}  // namespace korvel::platform
