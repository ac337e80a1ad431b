#include "core/sys/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace korvel {
namespace {

void writeError(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // an interrupted write loses the rest: the process ends anyway
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void onTerminate() noexcept {
  std::string_view what = "terminated without an exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      what = "out of memory (std::bad_alloc)";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception of unknown type";
    }
  }
  fatal("terminated: ", what);
}

}  // namespace

void fatal(std::string_view what, std::string_view detail) noexcept {
  writeError("korvel-remote-helper: ");
  writeError(what);
  writeError(detail);
  writeError("\n");
  std::abort();
}

void reportTermination() noexcept { std::set_terminate(onTerminate); }

}  // namespace korvel
