// Not built yet: these methods answer as unknown ones do.
#include "fs/fs_methods.hpp"

namespace korvel::fs {
Outcome stat(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome lstat(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome realpath(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
}  // namespace korvel::fs
