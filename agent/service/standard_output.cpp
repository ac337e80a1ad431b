#include "service/standard_output.hpp"

#include <unistd.h>

#include "platform/platform.hpp"

namespace korvel {

OutputWriter& standardOutput() {
  static OutputWriter writer(STDOUT_FILENO, platform::waitUntilReady);
  return writer;
}

}  // namespace korvel
