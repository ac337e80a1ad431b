// The platform seam on Linux.
#include "platform/platform.hpp"

namespace korvel::platform {

// ---- file system ----

// ---- processes ----

}  // namespace korvel::platform
