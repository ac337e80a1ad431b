// korvel-session: sessions in front of korvel-remote-helper that outlive the
// host's connection.
//   korvel-session new [--linger SECONDS] [--store BYTES] [--agent PATH]
//   korvel-session attach TOKEN RECEIVED
//   korvel-session end TOKEN
//   korvel-session list
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "whole_number.hpp"

namespace {

constexpr char kUsage[] =
    "usage: korvel-session new [--linger SECONDS] [--store BYTES] [--agent PATH]\n"
    "       korvel-session attach TOKEN RECEIVED\n"
    "       korvel-session end TOKEN\n"
    "       korvel-session list\n";

// The longest linger time: a month is past any sleep a laptop takes, and far
// from where the daemon's time arithmetic could overflow.
constexpr std::uint64_t kLingerMax = 30ull * 24 * 60 * 60;

int usage(const std::string& problem) {
  std::cerr << "korvel-session: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel::session;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("a subcommand is required");
  const std::string command = args[0];
  if (command == "new") {
    NewOptions options;
    for (std::size_t i = 1; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
      const std::string& value = args[i + 1];
      if (args[i] == "--agent") {
        options.agent = value;
        continue;
      }
      auto number = parseWholeNumber(value);
      if (args[i] == "--linger") {
        if (!number || *number > kLingerMax)
          return usage("--linger needs a whole number of seconds from 0 to " + std::to_string(kLingerMax) +
                       " (30 days), not " + value);
        options.linger = std::chrono::seconds(*number);
        continue;
      }
      if (!number) return usage(args[i] + " needs a whole number, not " + value);
      if (args[i] == "--store")
        options.store = *number;
      else
        return usage("unknown option " + args[i]);
    }
    return newSession(options);
  }
  if (command == "attach" && args.size() == 3) {
    auto received = parseWholeNumber(args[2]);
    if (!received) return usage("RECEIVED must be a whole number, not " + args[2]);
    return attachSession(args[1], *received);
  }
  if (command == "end" && args.size() == 2) return endSession(args[1]);
  if (command == "list" && args.size() == 1) return listSessions();
  return usage("unknown command line");
}
