#include "stop_signals.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.hpp"

namespace korvel::session {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};

}  // namespace

int StopSignals::writeEnd_ = -1;

void StopSignals::onSignal(int) {
  const int saved = errno;
  [[maybe_unused]] ssize_t ignored = ::write(writeEnd_, "s", 1);
  errno = saved;
}

int StopSignals::install() {
  korvel::UniqueFd writeEnd;
  if (int error = korvel::platform::openPipe(read_, writeEnd); error != 0) return error;
  // A full pipe drops the byte; one is enough.
  korvel::platform::setNonBlocking(read_.get());
  korvel::platform::setNonBlocking(writeEnd.get());
  writeEnd_ = writeEnd.release();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &action, &previous_[i]);
  installed_ = true;
  return 0;
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
  ::close(std::exchange(writeEnd_, -1));
}

}  // namespace korvel::session
