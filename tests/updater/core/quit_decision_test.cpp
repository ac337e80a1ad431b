#include "core/quit_decision.hpp"

#include <gtest/gtest.h>

namespace korvel::updater {
namespace {

int hostCalls = 0;
unsigned char hostSaves() {
  ++hostCalls;
  return 1;
}
unsigned char hostFailsToSave() {
  ++hostCalls;
  return 0;
}

TEST(QuitDecision, DecisionTable) {
  struct Case {
    const char* name;
    TerminateReply delegateReply;
    PrepareQuit prepareQuit;
    QuitDecision expected;
    bool hostAsked;
  };
  const Case cases[] = {
      {"cancel passes through", TerminateReply::cancel, hostSaves, {TerminateReply::cancel, false}, false},
      {"later passes through", TerminateReply::later, hostFailsToSave, {TerminateReply::later, false}, false},
      {"unknown reply passes through", static_cast<TerminateReply>(7), hostFailsToSave,
       {static_cast<TerminateReply>(7), false}, false},
      {"now without callback", TerminateReply::now, nullptr, {TerminateReply::now, false}, false},
      {"now, host saved", TerminateReply::now, hostSaves, {TerminateReply::now, false}, true},
      {"now, host failed to save", TerminateReply::now, hostFailsToSave, {TerminateReply::cancel, true}, true},
  };
  for (const Case& c : cases) {
    hostCalls = 0;
    EXPECT_EQ(decideQuit(c.delegateReply, c.prepareQuit), c.expected) << c.name;
    EXPECT_EQ(hostCalls, c.hostAsked ? 1 : 0) << c.name;
  }
}

TEST(QuitDecision, RepliesKeepAppKitsValues) {
  EXPECT_EQ(static_cast<unsigned long>(TerminateReply::cancel), 0u);
  EXPECT_EQ(static_cast<unsigned long>(TerminateReply::now), 1u);
  EXPECT_EQ(static_cast<unsigned long>(TerminateReply::later), 2u);
}

unsigned char hostByte = 0;
unsigned char hostAnswersByte() { return hostByte; }

// Only bit 0 of the callback's byte counts: an even byte is a failed save.
TEST(QuitDecision, OnlyTheLowestBitOfTheAnswerCounts) {
  const struct {
    unsigned char answer;
    QuitDecision expected;
  } cases[] = {
      {0x00, {TerminateReply::cancel, true}}, {0x01, {TerminateReply::now, false}},
      {0x02, {TerminateReply::cancel, true}}, {0x03, {TerminateReply::now, false}},
      {0xFE, {TerminateReply::cancel, true}}, {0xFF, {TerminateReply::now, false}},
  };
  for (const auto& c : cases) {
    hostByte = c.answer;
    EXPECT_EQ(decideQuit(TerminateReply::now, hostAnswersByte), c.expected) << int(c.answer);
  }
}

}  // namespace
}  // namespace korvel::updater
