#pragma once
// The walk behind a recursive "rm": empties a directory tree of any depth
// with a fixed handful of descriptors, without ever following a symbolic link
// or leaving the tree.
#include <functional>

namespace korvel::fs {

// Called with each directory below the top once it has been emptied, before
// the walk climbs back to its parent: lets tests change the tree at exactly
// that moment.
using EmptiedHook = std::function<void(int emptiedFd)>;

// Removes everything below the open directory topFd (which stays, and stays
// open). Answers 0 or the errno of the first failure that stops the removal;
// entries that vanish meanwhile are skipped.
int removeTreeContents(int topFd, const EmptiedHook& afterEmptied = {});

}  // namespace korvel::fs
