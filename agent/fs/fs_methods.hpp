#pragma once
// The "fs" methods. Each takes what it uses: routing has decoded "path"
// already for the path methods, and runs the handle methods holding their
// handle's own lock with the descriptor registered for the request's
// "handle"; the other members a method reads from the request itself.
#include <string>

#include "core/memory/memory_budget.hpp"
#include "core/wire/arguments.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/sys/sequence_counter.hpp"
#include "core/wire/reply.hpp"
#include "fs/file_io.hpp"

namespace korvel::fs {

// Whole files.
// The text of "readFile" is reserved from budget, the large-buffer budget.
Outcome readFile(const std::string& path, MemoryBudget& budget);
Outcome writeFile(Request& request, std::span<char> dataInLine, const std::string& path);

// Metadata.
Outcome stat(const std::string& path);
Outcome lstat(const std::string& path);
Outcome realpath(const std::string& path);

// Directories and trees, a source each: make_directory, read_directory,
// remove_path (over tree_removal's walk), rename, copy_file,
// temporary_directory.
Outcome mkdir(const Request& request, const std::string& path);
Outcome readdir(const Request& request, const std::string& path);
Outcome rm(const Request& request, const std::string& path);
Outcome rename(const Request& request, const std::string& path);
Outcome copyFile(const Request& request, const std::string& path);
Outcome mkdtemp(SequenceCounter& sequence, const std::string& path);

// Handles. "open" registers the file in handles under an id from sequence.
Outcome open(const Request& request, const std::string& path, FileHandleTable& handles, SequenceCounter& sequence);
Outcome handleStat(int fd);
Outcome handleSync(int fd);
// "handle-readFile" reads its "offset" and "length" (unsigned, each absent
// for any other form), reserves its text's budget without the handle's lock
// (it may wait there), then reads under the lock with what it holds.
ReadRange readRangeArguments(const Request& request);
MemoryReservation reserveHandleRead(FileHandleTable& handles, std::uint64_t id, const ReadRange& range,
                                    MemoryBudget& budget);
Outcome handleReadFile(int fd, const ReadRange& range, MemoryReservation reserved);
Outcome handleWriteFile(Request& request, std::span<char> dataInLine, int fd);

// Installation into a verified destination; reads all its members itself.
Outcome installDirectory(const Request& request);

}  // namespace korvel::fs
