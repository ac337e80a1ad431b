#pragma once
// The subcommands of korvel-session; each returns the exit status.
#include <chrono>
#include <cstdint>
#include <string>

namespace korvel::session {

struct NewOptions {
  std::chrono::seconds linger{30 * 60};
  std::uint64_t store = 256ull << 20;
  std::string agent;  // empty: the agent beside this program
};

int newSession(const NewOptions& options);
int attachSession(const std::string& token, std::uint64_t received);
int endSession(const std::string& token);
int listSessions();

}  // namespace korvel::session
