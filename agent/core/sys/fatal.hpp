#pragma once
// The abnormal end of the agent: a diagnostic on standard error, then
// abort. Nothing here allocates, so it serves when memory has run out too.
#include <string_view>

namespace korvel {

// Writes "korvel-remote-helper: " what, detail and a line feed to standard
// error, then aborts.
[[noreturn]] void fatal(std::string_view what, std::string_view detail = {}) noexcept;

// Makes every call of std::terminate (an exception nobody catches, one that
// leaves a noexcept function, a std::bad_alloc among them) end through
// fatal, naming the exception, instead of without a word.
void reportTermination() noexcept;

}  // namespace korvel
