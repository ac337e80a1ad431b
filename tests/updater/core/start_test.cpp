#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/start_once.hpp"

namespace korvel::updater {
namespace {

unsigned char hostA() { return 1; }
unsigned char hostB() { return 0; }

TEST(UpdaterStart, OnlyTheFirstStartRunsAndKeepsItsCallback) {
  struct Case {
    std::string name;
    std::vector<PrepareQuit> starts;
    std::vector<bool> claimed;
    PrepareQuit kept;
  };
  const Case cases[] = {
      {"single start", {hostA}, {true}, hostA},
      {"second start with another callback", {hostA, hostB}, {true, false}, hostA},
      {"null first callback is kept", {nullptr, hostA}, {true, false}, nullptr},
      {"three starts", {hostB, hostA, nullptr}, {true, false, false}, hostB},
  };
  for (const Case& c : cases) {
    StartOnce once;
    EXPECT_FALSE(once.claimed()) << c.name;
    std::vector<bool> claimed;
    for (PrepareQuit start : c.starts) claimed.push_back(once.claim(start));
    EXPECT_EQ(claimed, c.claimed) << c.name;
    EXPECT_TRUE(once.claimed()) << c.name;
    EXPECT_EQ(once.prepareQuit(), c.kept) << c.name;
  }
}

TEST(UpdaterStart, ConfiguredNeedsBothKeysAndAsksForTheKeyOnlyAfterTheFeed) {
  struct Case {
    bool hasFeedURL;
    bool hasPublicKey;
    bool configured;
    std::vector<InfoKey> asked;
  };
  const Case cases[] = {
      {true, true, true, {InfoKey::feedURL, InfoKey::publicKey}},
      {true, false, false, {InfoKey::feedURL, InfoKey::publicKey}},
      {false, true, false, {InfoKey::feedURL}},
      {false, false, false, {InfoKey::feedURL}},
  };
  for (const Case& c : cases) {
    std::vector<InfoKey> asked;
    bool configured = isConfigured([&](InfoKey key) {
      asked.push_back(key);
      return key == InfoKey::feedURL ? c.hasFeedURL : c.hasPublicKey;
    });
    EXPECT_EQ(configured, c.configured) << c.hasFeedURL << c.hasPublicKey;
    EXPECT_EQ(asked, c.asked) << c.hasFeedURL << c.hasPublicKey;
  }
}

}  // namespace
}  // namespace korvel::updater
