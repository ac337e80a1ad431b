// Not built yet: these methods answer as unknown ones do.
#include "fs/fs_methods.hpp"

namespace korvel::fs {
Outcome readFile(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome writeFile(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
}  // namespace korvel::fs
