#include "attachment.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform.hpp"
#include "platform/platform.hpp"
#include "stream_io.hpp"

namespace korvel::session {
namespace {

// The most pieces of the store one write takes.
constexpr int kPieces = 64;

}  // namespace

Attachment::Attachment(korvel::UniqueFd connection, std::string prefix, std::uint64_t sendOffset)
    : connection_(std::move(connection)), prefix_(std::move(prefix)), sendOffset_(sendOffset) {}

void Attachment::handOver(korvel::UniqueFd input, korvel::UniqueFd output) {
  input_ = std::move(input);
  output_ = std::move(output);
  korvel::platform::setNonBlocking(input_.get());
  korvel::platform::setNonBlocking(output_.get());
}

std::optional<std::string> Attachment::send(const ReplayStore& store) {
  while (!prefixSent()) {
    ssize_t n = ::write(out(), prefix_.data() + prefixSent_, prefix_.size() - prefixSent_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && isTransient(errno)) return std::nullopt;
    if (n < 0) return std::string("writing to the host: ") + std::strerror(errno);
    prefixSent_ += static_cast<std::size_t>(n);
  }
  iovec iov[kPieces];
  while (sendOffset_ < store.end()) {
    int count = store.pieces(sendOffset_, iov, kPieces);
    ssize_t n = ::writev(out(), iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && isTransient(errno)) return std::nullopt;
    if (n < 0) return std::string("writing to the host: ") + std::strerror(errno);
    sendOffset_ += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

ssize_t Attachment::duplicate(int agentOutput, const ReplayStore& store, std::size_t size) {
  if (!duplicates_ || !caughtUp(store)) return 0;
  ssize_t n = platform::duplicatePipe(agentOutput, out(), size);
  // Not both pipes, or no such call here: plain writes from the store.
  if (n < 0 && errno != EAGAIN) duplicates_ = false;
  return n;
}

}  // namespace korvel::session
