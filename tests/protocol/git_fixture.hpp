#pragma once
// What the git tests share: a repository of their own, requests built from
// shell aliases (git runs "!cmd" aliases through sh with the alias's own
// arguments appended), and readers of the reply value.
#include <cstdlib>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "process_table.hpp"

namespace korvel::test {

// A fresh repository with one commit, in a directory removed afterwards.
class GitRepo {
 public:
  GitRepo() {
    std::string command = "cd '" + dir_.path() +
                          "' && git init -q . && git -c user.name=t -c user.email=t@example.com commit -q "
                          "--allow-empty -m first";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not create a repository";
  }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// The arguments that make git run command through sh, followed by rest.
inline boost::json::array shellArgs(const std::string& command, boost::json::array rest = {}) {
  boost::json::array args{"-c", "alias.t=!" + command, "t"};
  for (auto& a : rest) args.push_back(std::move(a));
  return args;
}

inline std::string errorOf(const boost::json::object& reply) {
  if (reply.at("kind") != "error") return "(result)";
  return std::string(reply.at("code").as_string()) + ": " + std::string(reply.at("message").as_string());
}

inline std::string valueMember(const boost::json::object& reply, const char* key) {
  if (reply.at("kind") != "result") {
    ADD_FAILURE() << "expected a result, got " << errorOf(reply);
    return {};
  }
  return base64Decode(std::string(reply.at("value").at(key).as_string()));
}
inline std::string stdoutOf(const boost::json::object& reply) { return valueMember(reply, "stdout"); }
inline std::string stderrOf(const boost::json::object& reply) { return valueMember(reply, "stderr"); }

}  // namespace korvel::test
