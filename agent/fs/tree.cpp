// Not built yet: these methods answer as unknown ones do.
#include "fs/fs_methods.hpp"

namespace korvel::fs {
Outcome mkdir(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome readdir(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome rm(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome rename(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome copyFile(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome mkdtemp(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
}  // namespace korvel::fs
