#pragma once
// FileHandleTable owns the descriptors that "open" hands out under numeric
// ids. One lock guards it, and callers hold that lock for a whole handle
// method, file I/O included, through a Locked view. Destroying the table
// closes every descriptor still registered.
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/unique_fd.hpp"

namespace korvel {

class FileHandleTable {
 public:
  static constexpr std::size_t kCapacity = 128;

  class Locked {
   public:
    explicit Locked(FileHandleTable& table) : guard_(table.lock_), table_(table) {}
    // The descriptor registered for id; the table keeps owning it.
    std::optional<int> find(std::uint64_t id) const;
    bool full() const { return table_.entries_.size() >= kCapacity; }
    void insert(std::uint64_t id, UniqueFd fd) { table_.entries_.insert_or_assign(id, std::move(fd)); }
    // Removes and closes; false when id was not registered.
    bool close(std::uint64_t id) { return table_.entries_.erase(id) != 0; }

   private:
    std::unique_lock<std::mutex> guard_;
    FileHandleTable& table_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex lock_;
  std::unordered_map<std::uint64_t, UniqueFd> entries_;
};

inline std::optional<int> FileHandleTable::Locked::find(std::uint64_t id) const {
  auto it = table_.entries_.find(id);
  if (it == table_.entries_.end()) return std::nullopt;
  return it->second.get();
}

}  // namespace korvel
