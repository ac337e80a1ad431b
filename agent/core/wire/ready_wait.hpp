#pragma once
namespace korvel {

// Waits until fd, whose file description may carry O_NONBLOCK from whoever
// shares it, can be read (forWriting false) or written without EAGAIN, or
// has hung up or failed; 0, or the errno value when fd cannot be waited on.
// How to wait differs between the systems, so the agent hands the stream
// classes platform::waitUntilReady; without one, EAGAIN counts as a failure.
using ReadyWait = int (*)(int fd, bool forWriting) noexcept;

// Waits until fd can be read (as a ReadyWait does) or stopFd can be read,
// whichever comes first: 0 for fd, ECANCELED once stopFd is readable (even
// when fd is too), or the errno value when they cannot be waited on. The
// message loop waits so for its input and for the notice of a signal that
// ends the agent.
using InputWait = int (*)(int fd, int stopFd) noexcept;

}  // namespace korvel
