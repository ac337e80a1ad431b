#pragma once
namespace korvel {

// Waits until fd, whose file description may carry O_NONBLOCK from whoever
// shares it, can be read (forWriting false) or written without EAGAIN, or
// has hung up or failed; 0, or the errno value when fd cannot be waited on.
// How to wait differs between the systems, so the agent hands the stream
// classes platform::waitUntilReady; without one, EAGAIN counts as a failure.
using ReadyWait = int (*)(int fd, bool forWriting) noexcept;

}  // namespace korvel
