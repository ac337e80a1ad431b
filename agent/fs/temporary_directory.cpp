// "mkdtemp": a new directory of a unique name under a prefix.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/fs_methods.hpp"

namespace korvel::fs {
namespace {

constexpr mode_t kTemporaryMode = 0700;
constexpr int kTemporaryAttempts = 100;

}  // namespace

Outcome mkdtemp(SequenceCounter& sequence, const std::string& path) {
  const std::string prefix = path + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string candidate = prefix + std::to_string(sequence.next());
    if (::mkdir(candidate.c_str(), kTemporaryMode) != 0) {
      if (errno == EEXIST) continue;
      return fail(fromSystemError(errno));
    }
    return Reply(std::move(candidate));
  }
  return fail(invalidArgument("Could not create a unique temporary directory"));
}

}  // namespace korvel::fs
