#pragma once
// The lines the session layer itself writes to the host. They are not agent
// lines and are never counted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::session {

// {"kind":"session","session":"<token>","received":N}, line feed included.
std::string sessionLine(std::string_view token, std::uint64_t received);

// {"kind":"error","code":"session-lost","message":"..."}, line feed included.
std::string sessionLostLine(std::string_view message);

// One line of `korvel-session list`, line feed included:
// {"age":S,"agent":PID,"attached":B,"daemon":PID,"session":"<token>"}
std::string infoLine(std::string_view token, long daemonPid, long agentPid, bool attached, std::chrono::seconds age);

// The line of `korvel-session list` for a socket whose daemon takes the
// connection but does not answer (a stopped daemon), line feed included:
// {"daemon":PID,"socket":"<path>","state":"not answering"} (PID null when the
// system does not tell).
std::string notAnsweringLine(std::string_view socket, std::optional<long> daemonPid);

}  // namespace korvel::session
