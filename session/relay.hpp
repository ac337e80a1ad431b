#pragma once
// The caller's side of an attachment. Where its standard input and output
// are both pipes or sockets, the relay hands them to the daemon, which reads
// the host's lines from them and writes the agent's lines to them itself;
// the relay only stays, as the command of the host's connection, until the
// daemon lets the attachment go. Otherwise (a terminal, a file, whose open
// file is shared with others and must not be made non-blocking under them)
// it copies: its standard input goes to the daemon and the daemon's output
// to its standard output, until either ends. Either way the end of the
// host's input is a drop: the connection closes, the session lives on.
#include <optional>
#include <string>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

// Standard input and output that can be handed to the daemon. The daemon
// makes them non-blocking, a flag of the open file that every holder shares,
// so their flags are kept here and put back once the daemon is done.
class HandedStreams {
 public:
  // Both streams when both are pipes or sockets, else nothing.
  static std::optional<HandedStreams> standardStreams();
  void restoreFlags() const;

 private:
  HandedStreams(int inputFlags, int outputFlags) : inputFlags_(inputFlags), outputFlags_(outputFlags) {}
  int inputFlags_;
  int outputFlags_;
};

// Waits until the daemon closes the connection, which it does once it has
// let go of the handed streams; then restores their flags. Returns the
// relay's exit status.
int awaitRelease(korvel::UniqueFd connection, const HandedStreams& streams);

// Copies after the session line has been printed; early holds what the
// daemon sent after that line. Never returns.
[[noreturn]] void relay(korvel::UniqueFd connection, const std::string& early);

}  // namespace korvel::session
