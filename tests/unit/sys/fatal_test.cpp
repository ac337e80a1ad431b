// Every abnormal end says what it was on standard error, even one for want
// of memory: an exception nobody catches, or one leaving a noexcept
// function, reaches std::terminate, which must not end the agent silently.
#include "core/sys/fatal.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace korvel {
namespace {

[[noreturn]] void throwOutOfMemory() { throw std::bad_alloc(); }
[[noreturn]] void throwRuntimeError() { throw std::runtime_error("the reason"); }
void leaveNoexcept(void (*thrower)()) noexcept { thrower(); }

TEST(FatalEndDeathTest, SaysWhyOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        reportTermination();
        leaveNoexcept(throwOutOfMemory);
      },
      "^korvel-remote-helper: terminated: out of memory \\(std::bad_alloc\\)\n$");
  EXPECT_DEATH(
      {
        reportTermination();
        leaveNoexcept(throwRuntimeError);
      },
      "^korvel-remote-helper: terminated: the reason\n$");
  EXPECT_DEATH(fatal("failed to spawn thread: ", "Resource temporarily unavailable"),
               "^korvel-remote-helper: failed to spawn thread: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace korvel
