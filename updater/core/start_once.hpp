#pragma once
// The start sequence runs once per process. The first start that reaches the
// main queue creates the shared object and keeps its quit callback; a second
// start, or one queued before the first had run, changes nothing and its
// callback is dropped, even when the first callback was null.
namespace korvel::updater {

// The host's quit callback. The host declares it as returning a C bool, but
// only the lowest bit of the byte it returns counts. It is called through a
// function type returning that whole byte, never loaded as a C++ bool: a bool
// holding any other pattern is undefined, and read as "not zero" a byte such
// as 2 would count as saved.
using PrepareQuit = unsigned char (*)();

// Whether the callback's answer says the work is saved.
constexpr bool savedAnswer(unsigned char answer) noexcept { return (answer & 1u) != 0; }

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
