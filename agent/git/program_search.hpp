#pragma once
// Finds the program a child will run before the child exists, the way the
// child's own chdir and execvp would, so that a missing git or working
// directory is an error the agent saw itself. A C library's posix_spawn
// reports a failed chdir or exec only where it can see the child's error:
// glibc learns it through memory the child shares until its exec, and under a
// user-mode emulator (qemu runs a vfork as a fork) that memory is not shared,
// so a git that could not start would look like one that ran and exited 127.
#include <string>

#include <tl/expected.hpp>

namespace korvel::git {

// For a child that changes into `workingDirectory` and then runs `name`
// (which holds no '/') found on `searchPath`: the absolute path to execute,
// or the errno the child would have met. The directory comes first, as the
// child's chdir does: its stat's error, ENOTDIR, or EACCES where it may not
// be entered. Then the absolute entries in order, the first executable
// regular file winning; at the end EACCES if some entry held a `name` that
// may not be executed, else ENOENT. Relative and empty entries are skipped,
// unlike execvp: they would find a program inside the working directory.
tl::expected<std::string, int> findProgram(const std::string& name, const std::string& workingDirectory,
                                           const std::string& searchPath);

// The PATH the agent was started with, or the system's default search path
// where it has none (what execvp would search).
std::string programSearchPath();

}  // namespace korvel::git
