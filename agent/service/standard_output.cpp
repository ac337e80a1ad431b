#include "service/standard_output.hpp"

#include <unistd.h>

#include "platform/platform.hpp"

namespace korvel {

OutputWriter& standardOutput() {
  static OutputWriter writer(STDOUT_FILENO, platform::waitUntilReady, platform::pageSpliceFor(STDOUT_FILENO));
  return writer;
}

}  // namespace korvel
