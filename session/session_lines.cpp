#include "session_lines.hpp"

#include <cstdio>

namespace korvel::session {

std::string sessionLine(std::string_view token, std::uint64_t received) {
  std::string line = R"({"kind":"session","session":")";
  line.append(token);
  line += R"(","received":)" + std::to_string(received) + "}\n";
  return line;
}

namespace {

// Appends text as the inside of a JSON string.
void appendEscaped(std::string& line, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      line += escape;
    } else {
      line.push_back(c);
    }
  }
}

}  // namespace

std::string sessionLostLine(std::string_view message) {
  std::string line = R"({"kind":"error","code":"session-lost","message":")";
  appendEscaped(line, message);
  line += "\"}\n";
  return line;
}

std::string notAnsweringLine(std::string_view socket, std::optional<long> daemonPid) {
  std::string line = "{\"daemon\":" + (daemonPid ? std::to_string(*daemonPid) : std::string("null")) + ",\"socket\":\"";
  appendEscaped(line, socket);
  line += "\",\"state\":\"not answering\"}\n";
  return line;
}

}  // namespace korvel::session

namespace korvel::session {

std::string infoLine(std::string_view token, long daemonPid, long agentPid, bool attached, std::chrono::seconds age) {
  return "{\"age\":" + std::to_string(age.count()) + ",\"agent\":" + std::to_string(agentPid) +
         ",\"attached\":" + (attached ? "true" : "false") + ",\"daemon\":" + std::to_string(daemonPid) +
         ",\"session\":\"" + std::string(token) + "\"}\n";
}

}  // namespace korvel::session
