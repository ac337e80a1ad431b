#pragma once
// The "fs" methods. Routing has decoded "path" already for the path methods;
// the handle methods run with their handle's own lock held and receive the
// descriptor registered for the request's "handle".
#include <string>

#include "core/agent_error.hpp"
#include "core/reply.hpp"
#include "core/request_state.hpp"

namespace korvel::fs {

using Outcome = Result<Reply>;

// Whole files.
Outcome readFile(RequestContext& ctx, const std::string& path);
Outcome writeFile(RequestContext& ctx, const std::string& path);

// Metadata.
Outcome stat(RequestContext& ctx, const std::string& path);
Outcome lstat(RequestContext& ctx, const std::string& path);
Outcome realpath(RequestContext& ctx, const std::string& path);

// Directories and trees.
Outcome mkdir(RequestContext& ctx, const std::string& path);
Outcome readdir(RequestContext& ctx, const std::string& path);
Outcome rm(RequestContext& ctx, const std::string& path);
Outcome rename(RequestContext& ctx, const std::string& path);
Outcome copyFile(RequestContext& ctx, const std::string& path);
Outcome mkdtemp(RequestContext& ctx, const std::string& path);

// Handles. "open" reserves its place in the table itself once its options
// are read.
Outcome open(RequestContext& ctx, const std::string& path);
Outcome handleStat(RequestContext& ctx, int fd);
Outcome handleSync(RequestContext& ctx, int fd);
Outcome handleReadFile(RequestContext& ctx, int fd);
Outcome handleWriteFile(RequestContext& ctx, int fd);

// Installation into a verified destination; reads all its members itself.
Outcome installDirectory(RequestContext& ctx);

}  // namespace korvel::fs
