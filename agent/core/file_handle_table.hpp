#pragma once
// FileHandleTable owns the descriptors that "open" hands out under numeric
// ids. One lock guards it, and every use of a handle runs inside that lock,
// file I/O included, so that a "handle-close" racing with a read or with
// git's duplicate can never close the descriptor under it or free its number
// for another file. Destroying the table closes every descriptor still
// registered.
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "core/agent_error.hpp"
#include "core/limits.hpp"
#include "core/sequence_counter.hpp"
#include "core/unique_fd.hpp"

namespace korvel {

inline constexpr std::string_view kTooManyOpenFiles = "Too many open files";

class FileHandleTable {
 public:
  // Runs body(fd) with the descriptor registered for id while the table is
  // locked; nullopt, without calling body, when id is not registered. The
  // table keeps owning the descriptor.
  template <class Body>
  auto withHandle(std::uint64_t id, Body body) -> std::optional<std::invoke_result_t<Body&, int>> {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return body(it->second.get());
  }

  // Registers what open() returns under an id drawn from ids. The lock is
  // held from the capacity test to the insertion, so that test cannot be
  // overtaken; a full table refuses before open() runs, and an open that
  // fails takes no id.
  template <class Open>
  Result<std::uint64_t> add(SequenceCounter& ids, Open open) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() >= kMaxOpenHandles) return fail(invalidArgument(kTooManyOpenFiles));
    Result<UniqueFd> file = open();
    if (!file) return fail(std::move(file.error()));
    const std::uint64_t id = ids.next();
    entries_.insert_or_assign(id, std::move(*file));
    return id;
  }

  // Removes and closes; false when id was not registered.
  bool close(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.erase(id) != 0;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::uint64_t, UniqueFd> entries_;
};

}  // namespace korvel
