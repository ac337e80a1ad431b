#pragma once
// The start sequence runs once per process. The first start that reaches the
// main queue creates the shared object and keeps its quit callback; a second
// start, or one queued before the first had run, changes nothing and its
// callback is dropped, even when the first callback was null.
namespace korvel::updater {

using PrepareQuit = bool (*)();

class StartOnce {
 public:
  // True for the first call only, which records `callback`.
  bool claim(PrepareQuit callback) noexcept {
    if (claimed_) return false;
    claimed_ = true;
    prepareQuit_ = callback;
    return true;
  }

  bool claimed() const noexcept { return claimed_; }
  PrepareQuit prepareQuit() const noexcept { return prepareQuit_; }

 private:
  bool claimed_ = false;
  PrepareQuit prepareQuit_ = nullptr;
};

}  // namespace korvel::updater
