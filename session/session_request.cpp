#include "session_request.hpp"

#include <vector>

#include "whole_number.hpp"

namespace korvel::session {

std::optional<SessionRequest> parseSessionRequest(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    auto space = line.find(' ');
    words.push_back(line.substr(0, space));
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  if (words.size() == 1 && words[0] == "info") return SessionRequest{"info", {}, 0};
  if (words.size() == 2 && words[0] == "end") return SessionRequest{"end", std::string(words[1]), 0};
  if (words.size() == 3 && words[0] == "attach") {
    auto received = parseWholeNumber(words[2]);
    if (received) return SessionRequest{"attach", std::string(words[1]), *received};
  }
  return std::nullopt;
}

std::string attachRequest(std::string_view token, std::uint64_t received) {
  return "attach " + std::string(token) + " " + std::to_string(received) + "\n";
}
std::string endRequest(std::string_view token) { return "end " + std::string(token) + "\n"; }
std::string infoRequest() { return "info\n"; }

}  // namespace korvel::session
