#pragma once
// FileHandleTable owns the descriptors that "open" hands out under numeric
// ids. Its own lock guards only the map and is held for short steps, never
// over file I/O: an "open" or a read of a FIFO may wait for another process
// without end, and must not hold up the other handles, git's "stdoutFile"
// lookup or the agent's exit meanwhile. Each handle has a lock of its own,
// held for a whole method on it, so the operations on one handle still run
// one at a time. No step holds a handle's lock and the table's together.
// Destroying the table closes every descriptor still registered.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/unique_fd.hpp"

namespace korvel {

class FileHandleTable {
  struct Entry {
    std::mutex lock;
    UniqueFd fd;  // emptied by close, under lock
  };

 public:
  static constexpr std::size_t kCapacity = 128;

  // One method's hold on one handle: its lock, taken once the method before
  // it on the same handle has finished. Empty when the id is not registered,
  // or was closed while this one waited.
  class Use {
   public:
    explicit operator bool() const { return entry_ != nullptr && static_cast<bool>(entry_->fd); }
    int fd() const { return entry_->fd.get(); }

   private:
    friend class FileHandleTable;
    explicit Use(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {
      if (entry_) guard_ = std::unique_lock<std::mutex>(entry_->lock);
    }
    std::shared_ptr<Entry> entry_;
    std::unique_lock<std::mutex> guard_;
  };

  // A place held in the table for an "open" while its open(2) runs without
  // the table lock, so the capacity test cannot be overtaken meanwhile.
  // Given back on destruction unless filled.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() {
      if (table_ == nullptr) return;
      std::lock_guard<std::mutex> guard(table_->lock_);
      --table_->reserved_;
    }
    void fill(std::uint64_t id, UniqueFd fd) {
      auto entry = std::make_shared<Entry>();
      entry->fd = std::move(fd);
      std::lock_guard<std::mutex> guard(table_->lock_);
      --table_->reserved_;
      table_->entries_.insert_or_assign(id, std::move(entry));
      table_ = nullptr;
    }

   private:
    friend class FileHandleTable;
    explicit Reservation(FileHandleTable& table) : table_(&table) {}
    FileHandleTable* table_;
  };

  // Empty when kCapacity handles are open or being opened.
  std::optional<Reservation> reserve() {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() + reserved_ >= kCapacity) return std::nullopt;
    ++reserved_;
    return Reservation(*this);
  }

  bool contains(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.contains(id);
  }

  // Waits for the method running on the handle, if any.
  Use use(std::uint64_t id) { return Use(find(id)); }

  // Unregisters the id at once, so later methods find it closed, then waits
  // for the method running on it before closing the descriptor. False when
  // the id was not registered.
  bool close(std::uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return false;
      entry = std::move(it->second);
      entries_.erase(it);
    }
    std::lock_guard<std::mutex> guard(entry->lock);
    entry->fd.reset();
    return true;
  }

  // Runs f on the descriptor with the table lock held, which keeps a close
  // from freeing the number meanwhile; a method running on the handle does
  // not delay it. Empty when the id is not registered.
  template <class F>
  auto withDescriptor(std::uint64_t id, F f) -> std::optional<std::invoke_result_t<F, int>> {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return f(it->second->fd.get());
  }

 private:
  std::shared_ptr<Entry> find(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

  std::mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  std::size_t reserved_ = 0;
};

}  // namespace korvel
