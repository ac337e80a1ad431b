// The cancel flag's listener: a watch sleeps until its flag is set, so a
// setting must never be missed, whichever comes first, and must not reach a
// listener that has stopped listening.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sys/cancel_flag.hpp"

namespace korvel {
namespace {

struct Counting final : CancelFlag::Listener {
  void cancelled() noexcept override { told.fetch_add(1); }
  std::atomic<int> told{0};
};

TEST(CancelFlag, AListenerIsToldWhetherItListensBeforeOrAfterTheSetting) {
  CancelFlag before, after;
  Counting early, late;
  before.listen(&early);
  before.set();
  EXPECT_GE(early.told.load(), 1);
  after.set();
  after.listen(&late);
  EXPECT_GE(late.told.load(), 1);
  before.stopListening();
  after.stopListening();
  const int told = early.told.load();
  before.set();
  EXPECT_EQ(early.told.load(), told) << "told after it stopped listening";
}

// Set from another thread while the listener comes and goes: each round it
// is told at least once, and never once it has stopped.
TEST(CancelFlag, NoSettingIsMissedAcrossThreads) {
  for (int round = 0; round < 2000; ++round) {
    CancelFlag flag;
    Counting listener;
    std::thread setter([&] { flag.set(); });
    flag.listen(&listener);
    setter.join();
    flag.stopListening();
    const int told = listener.told.load();
    ASSERT_GE(told, 1) << "round " << round;
    flag.set();
    ASSERT_EQ(listener.told.load(), told);
  }
}

}  // namespace
}  // namespace korvel
