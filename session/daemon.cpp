#include "daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "agent_child.hpp"
#include "attachment.hpp"
#include "core/sys/limits.hpp"
#include "host_line.hpp"
#include "passed_streams.hpp"
#include "platform.hpp"
#include "platform/platform.hpp"
#include "replay_store.hpp"
#include "scope_guard.hpp"
#include "session_lines.hpp"
#include "session_request.hpp"
#include "session_socket.hpp"
#include "socket_dir.hpp"
#include "stop_signals.hpp"
#include "stream_io.hpp"
#include "token.hpp"
#include "trace.hpp"

namespace korvel::session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHostReadSize = 256 << 10;
// Past this much host input not yet taken by the agent, the host is not read.
constexpr std::size_t kAgentInputHigh = 8 << 20;
// The agent's own bound on an input line and its line feed: a host line
// longer than this would end the agent's loop, so it is passed on whole and
// the session ends with it.
constexpr std::size_t kHostLineMax = korvel::kMaxLineBytes + 1;
constexpr std::size_t kRequestLineMax = 512;
constexpr auto kRequestTime = std::chrono::seconds(10);
// At the descriptor limit a connection waiting in the listener's queue
// cannot be taken, and the listener stays readable: it rests this long
// instead of waking the loop at once again, and up to kRoomAtLimit of the
// oldest connections that have sent nothing are closed, room for a relay's
// connection and the two streams it hands over.
constexpr auto kListenerRest = std::chrono::milliseconds(100);
constexpr std::size_t kRoomAtLimit = 4;
// How long the socket directory may keep vanishing before the bind.
constexpr auto kBindRetries = std::chrono::seconds(5);
// Reads of the agent's output in one wake of the loop, before the host is
// written to: a few, so that a long line crosses in large pieces, and no
// more, so that the host and new connections are served in between.
constexpr int kAgentReadsPerWake = 4;
// The poll set's fixed slots, each filled by its name; the pending
// connections come after them, from kSlotCount on.
enum Slot : std::size_t { kListener, kAgentOutput, kAgentInput, kHostInput, kHostOutput, kRelay, kStop, kSlotCount };

// A connection that has not yet said what it wants.
struct Pending {
  korvel::UniqueFd fd;
  std::string text;
  Clock::time_point deadline;
  std::vector<korvel::UniqueFd> streams;  // handed over with the request
};

class Daemon {
 public:
  // stop: the read end of the stop signals' pipe.
  Daemon(const DaemonConfig& config, AgentChild agent, korvel::UniqueFd listener, int stop)
      : config_(config), agent_(std::move(agent)), listener_(std::move(listener)), stop_(stop) {}

  void run();

 private:
  bool attached() const { return attachment_.has_value(); }
  bool finished() const;
  int pollTimeout(Clock::time_point now) const;
  // How long the session waits for a host while none is attached: the
  // linger time, but before the first attach at least as long as any
  // connection has to ask, so that even a linger of 0 waits for the relay
  // of korvel-session new.
  Clock::duration lingerTime() const {
    return attachments_ == 0 ? std::max<Clock::duration>(config_.linger, kRequestTime) : config_.linger;
  }

  void acceptConnections();
  // The system is out of descriptors (or memory) for a new connection; the
  // first `older` pending ones were there before this round of accepts.
  void atDescriptorLimit(std::size_t older);
  // Closes the connections that have not said what they want in time.
  void dropSilentConnections(Clock::time_point now);
  void readPending(Pending& pending);
  void answer(Pending& pending, const std::string& command);
  void attach(Pending& pending, std::uint64_t received);

  void readAgent();
  void readHost();
  void readRelay();
  void hostLine(std::string_view line);
  void writeHost();
  void writeAgent();

  void requestEnd();
  void lose(const std::string& why);
  // Drops the attachment; why goes to the trace.
  void detach(std::string_view why);
  void enforceBounds(Clock::time_point now);

  const DaemonConfig& config_;
  AgentChild agent_;
  korvel::UniqueFd listener_;
  const int stop_;
  ReplayStore store_;
  std::optional<Attachment> attachment_;
  std::uint64_t attachments_ = 0;  // made so far: tells a replaced one apart
  std::vector<Pending> pending_;
  std::string toAgent_;
  std::size_t toAgentSent_ = 0;
  std::uint64_t hostLines_ = 0;
  bool endRequested_ = false;
  bool inputClosed_ = false;
  bool agentDone_ = false;
  std::optional<std::string> lost_;
  const Clock::time_point started_ = Clock::now();
  Clock::time_point detachedSince_ = started_;
  Clock::time_point listenerRestsUntil_{};
  std::vector<char> hostBuffer_ = std::vector<char>(kHostReadSize);
};

bool Daemon::finished() const {
  if (!agentDone_) return false;
  if (lost_) return true;
  // Everything the agent wrote has reached the attached host. Once the host
  // has ended the session, nobody is waited for: an agent that ended by
  // itself, though, keeps its last lines for a host that re-attaches.
  if (!attached()) return endRequested_;
  return attachment_->caughtUp(store_);
}

int Daemon::pollTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (!attached() && !lost_) next = detachedSince_ + lingerTime();
  for (const Pending& p : pending_) next = next ? std::min(*next, p.deadline) : p.deadline;
  if (listenerRestsUntil_ > now) next = next ? std::min(*next, listenerRestsUntil_) : listenerRestsUntil_;
  if (!next) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

void Daemon::run() {
  std::vector<pollfd> fds;
  while (!finished()) {
    // Attached, the agent is read while the store has room, or while the host
    // has taken every byte read so far (so that a line longer than the bound
    // still passes); otherwise the host's pace holds the agent back,
    // as a bare agent's pipe would. Detached, it is always read.
    const bool readAgentNow = !agentDone_ && (lost_ || !attached() || store_.bytes() < config_.storeLimit ||
                                              attachment_->sendOffset() == store_.end());
    std::array<pollfd, kSlotCount> slots{};
    for (pollfd& slot : slots) slot.fd = -1;
    slots[kListener] = {listenerRestsUntil_ > Clock::now() ? -1 : listener_.get(), POLLIN, 0};
    slots[kAgentOutput] = {readAgentNow ? agent_.output() : -1, POLLIN, 0};
    slots[kAgentInput] = {!inputClosed_ && toAgentSent_ < toAgent_.size() ? agent_.input() : -1, POLLOUT, 0};
    slots[kStop] = {lost_ ? -1 : stop_, POLLIN, 0};
    if (attached()) {
      const Attachment& a = *attachment_;
      short hostInputEvents = toAgent_.size() - toAgentSent_ < kAgentInputHigh ? POLLIN : 0;
      slots[kHostInput] = {a.inputEnded() ? -1 : a.in(), hostInputEvents, 0};
      short hostOutputEvents = a.hasToSend(store_) ? POLLOUT : 0;
      // A handed-over output is watched even with nothing to write, so that
      // a host that stops reading counts as gone at once, as a copying
      // relay's failed write would make it. POLLHUP is asked for by name:
      // XNU reports only the events asked for, and watches a pipe's death
      // only then.
      if (a.handedOver()) hostOutputEvents |= POLLHUP;
      slots[kHostOutput] = {hostOutputEvents != 0 ? a.out() : -1, hostOutputEvents, 0};
      if (a.handedOver()) slots[kRelay] = {a.connection(), POLLIN, 0};
    }
    fds.assign(slots.begin(), slots.end());
    for (const Pending& p : pending_) fds.push_back({p.fd.get(), POLLIN, 0});
    const std::uint64_t polled = attachments_;

    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), pollTimeout(Clock::now()));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      // The pending connections first, by index, before accepting adds more.
      for (std::size_t i = kSlotCount; i < fds.size(); ++i)
        if (fds[i].revents != 0) readPending(pending_[i - kSlotCount]);
      if (fds[kStop].revents != 0) lose("The session daemon was stopped");
      if (fds[kAgentOutput].revents != 0) readAgent();
      if (fds[kAgentInput].revents != 0) writeAgent();
      // Any step may have dropped the attachment, or a new one replaced it:
      // what was polled is then no longer there.
      auto polledStill = [&] { return attached() && attachments_ == polled; };
      if (polledStill() && fds[kRelay].revents != 0) readRelay();
      if (polledStill() && (fds[kHostInput].revents & (POLLIN | POLLHUP | POLLERR))) readHost();
      const short out = fds[kHostOutput].revents;
      if (polledStill() && (out & POLLOUT)) writeHost();
      else if (polledStill() && (out & (POLLERR | POLLHUP))) detach("the host's output closed");
      if (fds[kListener].revents != 0) acceptConnections();
    }
    dropSilentConnections(Clock::now());
    std::erase_if(pending_, [](const Pending& p) { return !p.fd; });
    enforceBounds(Clock::now());
  }
}

void Daemon::acceptConnections() {
  const std::size_t older = pending_.size();
  for (;;) {
    korvel::UniqueFd fd(::accept(listener_.get(), nullptr, nullptr));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) atDescriptorLimit(older);
      return;
    }
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    korvel::platform::setNonBlocking(fd.get());
    auto uid = platform::peerUid(fd.get());
    if (!uid || *uid != ::getuid()) continue;  // only this user, whatever the token
    enlargeSocketBuffers(fd.get());
    pending_.push_back({std::move(fd), {}, Clock::now() + kRequestTime});
  }
}

void Daemon::atDescriptorLimit(std::size_t older) {
  listenerRestsUntil_ = Clock::now() + kListenerRest;
  // The oldest come first. Those accepted in this round have not been read
  // yet: a relay's request may be waiting in one of them.
  std::size_t closed = 0;
  for (std::size_t i = 0; i < older && closed < kRoomAtLimit; ++i) {
    Pending& p = pending_[i];
    if (!p.fd || !p.text.empty()) continue;
    trace("daemon", "a connection that said nothing was closed: no descriptor was left for a new one");
    p.fd.reset();
    ++closed;
  }
}

void Daemon::dropSilentConnections(Clock::time_point now) {
  for (Pending& p : pending_) {
    if (!p.fd || now < p.deadline) continue;
    trace("daemon", "a connection said nothing in time");
    p.fd.reset();
  }
}

void Daemon::readPending(Pending& pending) {
  char buffer[kRequestLineMax];
  ssize_t n = receiveWithDescriptors(pending.fd.get(), buffer, sizeof buffer, pending.streams);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    pending.fd.reset();
    return;
  }
  pending.text.append(buffer, static_cast<std::size_t>(n));
  auto newline = pending.text.find('\n');
  if (newline != std::string::npos) {
    answer(pending, pending.text.substr(0, newline));
  } else if (pending.text.size() > kRequestLineMax) {
    pending.fd.reset();
  }
}

void Daemon::answer(Pending& pending, const std::string& command) {
  auto request = parseSessionRequest(command);
  if (!request) {
    pending.fd.reset();
    return;
  }
  if (request->verb == "info") {
    writeBeforeClosing(pending.fd.get(),
                       infoLine(config_.token, ::getpid(), agent_.pid(), attached(),
                                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_)));
    pending.fd.reset();
    return;
  }
  // The token is checked even though the socket's name was derived from it:
  // a name alone grants nothing.
  if (!tokensEqual(request->token, config_.token)) {
    writeBeforeClosing(pending.fd.get(), sessionLostLine("No session has this token"));
    pending.fd.reset();
    return;
  }
  if (lost_) {
    writeBeforeClosing(pending.fd.get(), sessionLostLine(*lost_));
    pending.fd.reset();
    return;
  }
  if (request->verb == "end") {
    trace("daemon", "the session ends: korvel-session end asked");
    requestEnd();
    writeBeforeClosing(pending.fd.get(), "{\"kind\":\"end\"}\n");
    pending.fd.reset();
    return;
  }
  attach(pending, request->received);
}

void Daemon::attach(Pending& pending, std::uint64_t received) {
  // A relay hands over its standard input and output, both, or nothing.
  if (!pending.streams.empty() && pending.streams.size() != 2) {
    pending.fd.reset();
    return;
  }
  // A host that counts lines the agent never wrote, or lines no longer kept,
  // cannot be served. Either way the session ends, as session-lost says:
  // the host starts afresh, and nothing may go on running unseen.
  if (received > store_.lines()) {
    lose("The host counts " + std::to_string(received) + " agent lines; the agent wrote " +
         std::to_string(store_.lines()));
    writeBeforeClosing(pending.fd.get(), sessionLostLine(*lost_));
    pending.fd.reset();
    return;
  }
  if (received < store_.dropped()) {
    lose("The agent lines after " + std::to_string(received) + " are no longer kept");
    writeBeforeClosing(pending.fd.get(), sessionLostLine(*lost_));
    pending.fd.reset();
    return;
  }
  // A newer attachment wins: the older one may be a connection that died
  // without the daemon hearing of it. Its partial line goes with it.
  if (attached()) trace("daemon", "the attachment ended: a newer one replaced it");
  attachment_.reset();
  store_.dropThrough(received);
  attachment_.emplace(std::move(pending.fd), sessionLine(config_.token, hostLines_), store_.startOfLineAfter(received));
  if (!pending.streams.empty()) {
    attachment_->handOver(std::move(pending.streams[0]), std::move(pending.streams[1]));
    // The relay hears that it is attached; the host reads the same line
    // first on its own stream.
    writeWaitingForRoom(attachment_->connection(), attachment_->prefix());
  }
  ++attachments_;
  writeHost();
}

void Daemon::readAgent() {
  for (int round = 0; round < kAgentReadsPerWake; ++round) {
    ssize_t n;
    if (lost_) {
      // Nobody will receive these lines any more; they are read so the agent
      // can finish.
      n = ::read(agent_.output(), hostBuffer_.data(), hostBuffer_.size());
    } else {
      auto [room, size] = store_.writable();
      // A host that has every byte so far gets the next ones as a duplicate
      // of the agent's pipe, which copies nothing; the read below, of just
      // those bytes, is then the only copy, into the store.
      ssize_t duplicated = attached() ? attachment_->duplicate(agent_.output(), store_, size) : 0;
      if (duplicated > 0) size = static_cast<std::size_t>(duplicated);
      n = ::read(agent_.output(), room, size);
      if (n > 0) store_.commit(static_cast<std::size_t>(n));
      // The bytes duplicated were in the pipe, so the read took them all.
      if (duplicated > 0) attachment_->duplicated(static_cast<std::size_t>(duplicated));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      std::string why = n < 0 ? std::string("reading the agent's output failed: ") + std::strerror(errno)
                              : std::string("the agent's output ended");
      agentDone_ = true;
      trace("daemon", why + "; the agent's end: " + agent_.reap());
      break;
    }
  }
  if (attached()) writeHost();
}

void Daemon::writeHost() {
  if (auto failed = attachment_->send(store_)) detach(*failed);
}

void Daemon::readRelay() {
  // A relay that handed its streams over sends nothing more: a read ends
  // only when it has gone.
  char buffer[64];
  ssize_t n = ::read(attachment_->connection(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || isTransient(errno))) return;
  if (n < 0) return detach(std::string("reading from the relay: ") + std::strerror(errno));
  if (n == 0) return detach("the relay closed its connection");
}

void Daemon::readHost() {
  ssize_t n = ::read(attachment_->in(), hostBuffer_.data(), hostBuffer_.size());
  if (n < 0 && (errno == EINTR || isTransient(errno))) return;
  // The end of the host's input is a drop, never an end.
  if (n < 0) return detach(std::string("reading from the host: ") + std::strerror(errno));
  // After the end line, though, the host is owed the answers to what ran,
  // and its relay's output ends once the session is over, as without a drop:
  // a handed output is still the host's (a copying relay's connection is
  // shut down both ways with its input).
  if (n == 0 && endRequested_ && attachment_->handedOver()) {
    trace("daemon", "the host's input ended after its end line; it receives the rest");
    attachment_->endInput();
    return;
  }
  if (n == 0) return detach(attachment_->handedOver() ? "the host's input ended" : "the relay closed its connection");
  attachment_->takeLines(std::string_view(hostBuffer_.data(), static_cast<std::size_t>(n)),
                         [this](std::string_view line) { hostLine(line); });
  if (attachment_->partialSize() > kHostLineMax) {
    std::string partial = attachment_->takePartial();
    if (!endRequested_) toAgent_.append(partial);
    requestEnd();
  }
  writeAgent();
}

void Daemon::hostLine(std::string_view line) {
  HostLine kind = classifyHostLine(line);
  switch (kind.kind) {
    case HostLine::Kind::ack:
      // What the host has received can be no more than what it was sent.
      store_.dropThrough(std::min(kind.received, store_.linesThrough(attachment_->sendOffset())));
      return;
    case HostLine::Kind::end:
      trace("daemon", "the session ends: the host sent the end line");
      requestEnd();
      return;
    case HostLine::Kind::forward:
      if (endRequested_) return;  // the agent's input is closing
      toAgent_.append(line);
      toAgent_.push_back('\n');
      ++hostLines_;
      return;
  }
}

void Daemon::writeAgent() {
  while (!inputClosed_ && toAgentSent_ < toAgent_.size()) {
    ssize_t n = ::write(agent_.input(), toAgent_.data() + toAgentSent_, toAgent_.size() - toAgentSent_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) {
      // The agent has stopped reading: it is on its way out.
      toAgentSent_ = toAgent_.size();
      break;
    }
    toAgentSent_ += static_cast<std::size_t>(n);
  }
  toAgent_.clear();
  toAgentSent_ = 0;
  if (toAgent_.capacity() > kAgentInputHigh) toAgent_.shrink_to_fit();
  if (endRequested_ && !inputClosed_) {
    agent_.closeInput();
    inputClosed_ = true;
  }
}

void Daemon::requestEnd() {
  endRequested_ = true;
  writeAgent();
}

void Daemon::lose(const std::string& why) {
  trace("daemon", "the session ends: " + why);
  lost_ = why;
  toAgent_.clear();
  toAgentSent_ = 0;
  requestEnd();
  attachment_.reset();
  store_ = ReplayStore{};
}

void Daemon::detach(std::string_view why) {
  trace("daemon", "the attachment ended: " + std::string(why));
  attachment_.reset();
  detachedSince_ = Clock::now();
}

void Daemon::enforceBounds(Clock::time_point now) {
  if (lost_) return;
  if (attached()) {
    // Over the bound while a host is attached, the lines it has been sent
    // make room first; past that the agent is read no further until the
    // host takes more.
    if (store_.bytes() > config_.storeLimit) store_.dropThrough(store_.linesThrough(attachment_->sendOffset()));
    return;
  }
  if (store_.bytes() > config_.storeLimit)
    lose("The replay store overflowed while no host was attached");
  else if (now - detachedSince_ >= lingerTime())
    lose("No host attached within the linger time");
}

}  // namespace

int runDaemon(const DaemonConfig& config, int ready) {
  korvel::UniqueFd readyFd(ready);
  auto report = [&](const std::string& text) {
    writeWaitingForRoom(readyFd.get(), text);
    readyFd.reset();
  };
  // Before the bind: a stop from then on ends the session by the loop's
  // way, which leaves nothing behind.
  StopSignals stop;
  if (int error = stop.install(); error != 0) {
    report(std::string("cannot make a pipe: ") + std::strerror(error));
    return 1;
  }
  // The directory is empty until the socket is bound, so the end of the
  // last other session may remove it after it was made: it is made again,
  // for as long as that keeps happening (each session ends once).
  std::optional<SocketDir> dir;
  korvel::UniqueFd listener;
  for (auto giveUp = Clock::now() + kBindRetries;;) {
    auto found = socketDirectory(true);
    if (!found) {
      report(found.error());
      return 1;
    }
    auto bound = listenIn(found->dir.fd.get(), config.socketName);
    if (bound) {
      dir = std::move(found->dir);
      listener = std::move(*bound);
      break;
    }
    if (bound.error().error != ENOENT || Clock::now() > giveUp) {
      report(bound.error().message);
      return 1;
    }
  }
  // Once bound, the socket (and the directory, when no other session uses
  // it) goes whichever way the daemon ends.
  ScopeGuard removeSocket([&] {
    ::unlinkat(dir->fd.get(), config.socketName.c_str(), 0);
    removeIfEmpty(*dir);
  });
  auto agent = AgentChild::start(config.agentPath);
  if (!agent) {
    report(agent.error());
    return 1;
  }
  report("ok");
  Daemon daemon(config, std::move(*agent), std::move(listener), stop.readEnd());
  daemon.run();
  trace("daemon", "the session is over");
  // Removed while the daemon still listens: a socket under a session's
  // name that refuses a connection belongs to a daemon that is gone.
  removeSocket.runNow();
  return 0;
}

}  // namespace korvel::session
