#pragma once
// The host attached to the daemon, and its I/O: its input is cut into lines,
// and the agent's lines after what it has received are written to it, the
// session line first. Its streams are the relay's standard input and output,
// handed over (the connection then only tells, by its end, that the relay is
// gone), or else the connection itself, the relay copying. Every step is
// non-blocking: a host that is not ready is left for the next round.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sys/unique_fd.hpp"
#include "replay_store.hpp"

namespace korvel::session {

class Attachment {
 public:
  // A host on connection that is sent prefix first, then the store's bytes
  // from sendOffset on.
  Attachment(korvel::UniqueFd connection, std::string prefix, std::uint64_t sendOffset);

  // Takes the relay's standard input and output as the host's streams, and
  // makes them non-blocking: the daemon never waits on a host. The flag is
  // shared with the relay, which puts the old one back once the daemon has
  // let go.
  void handOver(korvel::UniqueFd input, korvel::UniqueFd output);
  bool handedOver() const { return static_cast<bool>(input_); }
  int connection() const { return connection_.get(); }
  int in() const { return handedOver() ? input_.get() : connection_.get(); }
  int out() const { return handedOver() ? output_.get() : connection_.get(); }
  const std::string& prefix() const { return prefix_; }

  // After the host's end line, once its input has ended: only the output is
  // served.
  bool inputEnded() const { return inputEnded_; }
  void endInput() { inputEnded_ = true; }

  // The store's offset up to which the host has been sent the agent's bytes.
  std::uint64_t sendOffset() const { return sendOffset_; }
  // Whether there is something to send: the prefix, or store bytes.
  bool hasToSend(const ReplayStore& store) const { return !prefixSent() || sendOffset_ < store.end(); }
  // Whether the host has been sent the prefix and every byte of the store.
  bool caughtUp(const ReplayStore& store) const { return prefixSent() && sendOffset_ == store.end(); }

  // Sends what the host has not been sent, as far as it takes it now. The
  // reason when a write failed (the host is then gone), else nothing.
  std::optional<std::string> send(const ReplayStore& store);

  // Puts up to size of the bytes waiting in the pipe agentOutput on the
  // host's output as well, where the host is caught up and both are pipes;
  // the caller then reads exactly those bytes into the store and calls
  // duplicated. Returns how many, or 0 or less when none were (a failure
  // other than a full pipe turns duplicating off for this host).
  ssize_t duplicate(int agentOutput, const ReplayStore& store, std::size_t size);
  void duplicated(std::size_t bytes) { sendOffset_ += bytes; }

  // Cuts bytes read from the host into lines: each complete one (without
  // its line feed) goes to onLine, and what follows the last line feed is
  // kept for the next read.
  template <class OnLine>
  void takeLines(std::string_view bytes, OnLine&& onLine);
  // The bytes after the last line feed, taken out of the attachment.
  std::size_t partialSize() const { return partial_.size(); }
  std::string takePartial() { return std::exchange(partial_, {}); }

 private:
  bool prefixSent() const { return prefixSent_ == prefix_.size(); }

  korvel::UniqueFd connection_;
  korvel::UniqueFd input_;  // handed over, else empty
  korvel::UniqueFd output_;
  std::string prefix_;
  std::size_t prefixSent_ = 0;
  std::uint64_t sendOffset_ = 0;
  std::string partial_;     // host bytes after the last line feed
  bool duplicates_ = true;  // the agent's bytes may be duplicated to the output
  bool inputEnded_ = false;
};

template <class OnLine>
void Attachment::takeLines(std::string_view bytes, OnLine&& onLine) {
  for (;;) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) break;
    if (partial_.empty()) {
      onLine(bytes.substr(0, newline));
    } else {
      partial_.append(bytes.substr(0, newline));
      onLine(std::string_view(partial_));
      partial_.clear();
    }
    bytes.remove_prefix(newline + 1);
  }
  partial_.append(bytes);
}

}  // namespace korvel::session
