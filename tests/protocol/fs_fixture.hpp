#pragma once
// A fresh agent and a scratch directory per test, a way to call one "fs"
// method, and the descriptor count that every test of the file-system
// methods must leave as it found it.
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "probes.hpp"

namespace korvel::test {

class FsTest : public ::testing::Test {
 protected:
  // Created files and directories show whether the mask was applied.
  static constexpr mode_t kUmask = 027;

  void SetUp() override {
    previousUmask_ = ::umask(kUmask);
    agent_ = std::make_unique<AgentProcess>();
    agent_->hello();
    baselineDescriptors_ = descriptorCount(agent_->pid());
  }

  void TearDown() override {
    // Every reply is written after the request has closed what it opened,
    // so the count is back at its baseline once the reply has been read.
    if (checkDescriptors_) {
      EXPECT_EQ(descriptorCount(agent_->pid()), baselineDescriptors_) << "a request left a descriptor open";
    }
    agent_.reset();
    ::umask(previousUmask_);
  }

  AgentProcess& agent() { return *agent_; }

  // Sends an "fs" request with the given members and a fresh id.
  boost::json::object fs(const std::string& method, boost::json::object members = {}) {
    return agent_->call(nextId_++, fsRequest(method, std::move(members)));
  }
  // The same with "path" set, the common case.
  boost::json::object fsPath(const std::string& method, const std::string& path, boost::json::object members = {}) {
    members["path"] = path;
    return fs(method, std::move(members));
  }
  // Sends the request and answers the raw reply line, for exact wire text.
  std::string fsLine(const std::string& method, boost::json::object members) {
    agent_->request(nextId_++, fsRequest(method, std::move(members)));
    return agent_->readLine().value_or("");
  }

  // For tests that keep handles open on purpose.
  void skipDescriptorCheck() { checkDescriptors_ = false; }

  TempDir dir;

 private:
  std::unique_ptr<AgentProcess> agent_;
  std::uint64_t nextId_ = 1;
  int baselineDescriptors_ = 0;
  bool checkDescriptors_ = true;
  mode_t previousUmask_ = 0;
};

// A member's text, or "" when it is absent or no string.
inline std::string_view textOf(const boost::json::object& reply, std::string_view key) {
  const auto* v = reply.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string_view(v->get_string().data(), v->get_string().size());
}

// The reply's value; a test failure when the reply is an error.
inline boost::json::value resultOf(const boost::json::object& reply) {
  if (textOf(reply, "kind") != "result") {
    ADD_FAILURE() << "expected a result, got " << boost::json::serialize(reply);
    return nullptr;
  }
  return reply.at("value");
}

// The reply's value as text; a test failure when it is no string.
inline std::string textResult(const boost::json::object& reply) {
  auto value = resultOf(reply);
  if (!value.is_string()) {
    ADD_FAILURE() << "expected a string value, got " << boost::json::serialize(reply);
    return {};
  }
  return std::string(value.get_string());
}

inline ::testing::AssertionResult isError(const boost::json::object& reply, std::string_view code,
                                          std::string_view message = {}) {
  if (textOf(reply, "kind") != "error" || textOf(reply, "code") != code ||
      (!message.empty() && textOf(reply, "message") != message))
    return ::testing::AssertionFailure() << "expected error " << code << " " << message << ", got "
                                         << boost::json::serialize(reply);
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult isNullResult(const boost::json::object& reply) {
  if (textOf(reply, "kind") != "result" || !reply.at("value").is_null())
    return ::testing::AssertionFailure() << "expected a null result, got " << boost::json::serialize(reply);
  return ::testing::AssertionSuccess();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t permissionBits(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace korvel::test
