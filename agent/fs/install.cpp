// Not built yet: answers as an unknown method does.
#include "fs/fs_methods.hpp"

namespace korvel::fs {
Outcome installDirectory(RequestContext&) { return fail(invalidArgument("Unsupported filesystem operation")); }
}  // namespace korvel::fs
