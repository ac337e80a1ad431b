#pragma once
// SIGTERM, SIGINT and SIGQUIT end the session as an end of the linger time
// would, so that a stopped daemon still leaves nothing behind. The handler
// only writes a byte to a pipe that the daemon's poll loop watches. (The
// agent's way, a thread in sigwait, does not fit a daemon of one thread
// asleep in poll: that thread would need a pipe to wake the loop all the
// same.)
#include <signal.h>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Puts the signals' old handling back before the pipe closes.
  ~StopSignals();

  // Makes the pipe and installs the handler; 0 or the errno value. Once per
  // process: the handler reaches the pipe through this class alone.
  int install();
  // The end the loop polls: readable once a stop signal has come.
  int readEnd() const { return read_.get(); }

 private:
  static void onSignal(int);
  // The handler's end of the pipe, owned here: closed by the destructor
  // once no handler can write to it any more.
  static int writeEnd_;

  korvel::UniqueFd read_;
  bool installed_ = false;
  struct sigaction previous_[3] = {};
};

}  // namespace korvel::session
