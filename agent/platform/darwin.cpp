// The platform seam on macOS.
#include "platform/platform.hpp"

namespace korvel::platform {

// ---- file system ----

// ---- processes ----

}  // namespace korvel::platform
