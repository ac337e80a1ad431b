// Not built yet: these methods answer as unknown ones do.
#include "fs/fs_methods.hpp"

namespace korvel::fs {
Outcome open(RequestContext&, const std::string&) { return fail(invalidArgument("Unsupported filesystem operation")); }
Outcome handleStat(RequestContext&, int) { return fail(invalidArgument("Unsupported file handle operation")); }
Outcome handleSync(RequestContext&, int) { return fail(invalidArgument("Unsupported file handle operation")); }
Outcome handleReadFile(RequestContext&, int) { return fail(invalidArgument("Unsupported file handle operation")); }
Outcome handleWriteFile(RequestContext&, int) { return fail(invalidArgument("Unsupported file handle operation")); }
}  // namespace korvel::fs
