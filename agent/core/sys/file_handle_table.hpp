#pragma once
// FileHandleTable owns the descriptors that "open" hands out under numeric
// ids, and every use of a handle goes through one of its calls, which keep
// the locking in this one place. Its own lock guards only the map and is held
// for short steps, never over file I/O: an "open" or a read of a FIFO may
// wait for another process without end, and must not hold up the other
// handles, git's "stdoutFile" lookup or the agent's exit meanwhile. Each
// handle has a lock of its own, held for a whole method on it, so the
// operations on one handle still run one at a time. No step holds a handle's
// lock and the table's together. Destroying the table closes every
// descriptor still registered.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/sys/agent_error.hpp"
#include "core/sys/limits.hpp"
#include "core/sys/sequence_counter.hpp"
#include "core/sys/unique_fd.hpp"

namespace korvel {

inline constexpr std::string_view kTooManyOpenFiles = "Too many open files";

class FileHandleTable {
 public:
  static constexpr std::size_t kCapacity = kMaxOpenHandles;

  // Runs body(fd) holding the handle's own lock, taken once the method
  // before it on the same handle has finished, and released before the
  // caller answers. nullopt, without calling body, when id is not
  // registered or was closed while this call waited.
  template <class Body>
  auto withHandle(std::uint64_t id, Body body) -> std::optional<std::invoke_result_t<Body&, int>> {
    std::shared_ptr<Entry> entry = find(id);
    if (!entry) return std::nullopt;
    std::lock_guard<std::mutex> guard(entry->lock);
    if (!entry->fd) return std::nullopt;
    return body(entry->fd.get());
  }

  // Runs body(fd) with the table lock held, which keeps a close from freeing
  // the number meanwhile; a method running on the handle does not delay it.
  // For short steps only (git's duplicate of "stdoutFile"). nullopt when id
  // is not registered.
  template <class Body>
  auto withDescriptor(std::uint64_t id, Body body) -> std::optional<std::invoke_result_t<Body&, int>> {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return body(it->second->fd.get());
  }

  // Registers what open() returns under an id drawn from ids. A place is
  // held in the table while open() runs without the table lock, so the
  // capacity test cannot be overtaken meanwhile; a full table refuses before
  // open() runs, and an open that fails takes no id.
  template <class Open>
  Result<std::uint64_t> add(SequenceCounter& ids, Open open) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (entries_.size() + reserved_ >= kCapacity) return fail(invalidArgument(kTooManyOpenFiles));
      ++reserved_;
    }
    Reservation place(*this);
    Result<UniqueFd> file = open();
    if (!file) return fail(std::move(file.error()));
    const std::uint64_t id = ids.next();
    place.fill(id, std::move(*file));
    return id;
  }

  bool contains(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.contains(id);
  }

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

 private:
  struct Entry {
    std::mutex lock;
    UniqueFd fd;  // emptied by close, under lock
  };

  // The place an "add" holds while its open runs: filled with the new entry
  // in the same step that gives the place back, or given back unfilled.
  class Reservation {
   public:
    explicit Reservation(FileHandleTable& table) : table_(&table) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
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
    FileHandleTable* table_;
  };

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
