#pragma once
// The session daemon: owns the agent, the listening socket and the replay
// store, relays between the agent and whichever host is attached, and ends
// the session when the host asks, when the store overflows while nobody is
// attached, or when nobody has attached for the linger time. One thread, one
// poll loop; it never waits on the agent or on a host.
#include <chrono>
#include <cstdint>
#include <string>

namespace korvel::session {

struct DaemonConfig {
  std::string token;
  std::string socketName;  // in the socket directory
  std::string agentPath;
  std::chrono::seconds linger{30 * 60};
  std::uint64_t storeLimit = 256ull << 20;
};

// Runs in the detached process: makes the socket directory (again, when the
// last other session's end removes it in between) and binds the socket in
// it, starts the agent, reports "ok" or what failed on ready (then closed),
// serves until the session is over, removes the socket and the directory
// when no other session uses it. Returns the exit status.
int runDaemon(const DaemonConfig& config, int ready);

}  // namespace korvel::session
