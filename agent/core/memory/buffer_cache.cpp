#include "core/memory/buffer_cache.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <new>
#include <vector>

#include "core/memory/large_memory.hpp"
#include "core/sys/thread.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef KORVEL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace korvel::buffer_cache {
namespace {

using Clock = std::chrono::steady_clock;

// Capacities are whole 2 MiB, so requests of nearly the same size (the same
// file read twice, a reply buffer one byte longer) find each other's blocks,
// and a block can be backed by huge pages from end to end.
constexpr std::size_t kGranule = std::size_t{2} << 20;
constexpr std::size_t kReleaseThreadStack = std::size_t{256} << 10;
// The most blocks kept at once: every kept block is at least one granule,
// and one more may be kept for a moment before the bound is restored.
constexpr std::size_t kMostKeptBlocks = kKeptBytes / kGranule + 1;

// Each block keeps the calls that unmap it and give back its pages.
struct Block {
  std::size_t capacity;
  void (*unmap)(void*, std::size_t) noexcept;
  void (*drop)(void*, std::size_t) noexcept;
};

struct FreeBlock {
  void* base;
  Block block;
  Clock::time_point lastUse;
};

// A kept block stays mapped, so under AddressSanitizer its bytes are marked
// unusable until the block is handed out again: a use after release is then
// still reported, as it would be for memory given back to the system.
void markKept([[maybe_unused]] void* base, [[maybe_unused]] std::size_t capacity) noexcept {
#ifdef KORVEL_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(base, capacity);
#endif
}
void markInUse([[maybe_unused]] void* base, [[maybe_unused]] std::size_t capacity) noexcept {
#ifdef KORVEL_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(base, capacity);
#endif
}

// The marks live outside the block, in the sanitizer's shadow: they are
// cleared before the block goes back to the system, or its address, mapped
// again, would come back marked.
void unmap(const FreeBlock& b) noexcept {
  markInUse(b.base, b.block.capacity);
  b.block.unmap(b.base, b.block.capacity);
}

// Blocks on their way back to the system, gathered under the lock and
// unmapped after it: room for all there can be, so that giving memory back
// never needs memory.
class Unmapping {
 public:
  void add(const FreeBlock& b) noexcept { blocks_[count_++] = b; }
  ~Unmapping() {
    for (std::size_t i = 0; i < count_; ++i) unmap(blocks_[i]);
  }

 private:
  FreeBlock blocks_[kMostKeptBlocks];
  std::size_t count_ = 0;
};

}  // namespace

class Cache::State {
 public:
  // The list of kept blocks never grows past its first room, so keeping a
  // block takes no memory.
  State() { blocks_.reserve(kMostKeptBlocks); }

  // Ends the release thread, then gives back what is kept.
  ~State() {
    bool joined = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ending_ = true;
      joined = releaser_;
    }
    wake_.notify_all();
    if (joined) pthread_join(releaser_thread_, nullptr);
    releaseAll();
  }

  // A kept block that fits, or nullptr; either way the caller's block is
  // then known to the cache as in use.
  void* take(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // The smallest block that fits leaves the larger ones for larger needs.
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it)
      if (it->block.capacity >= bytes && (best == blocks_.end() || it->block.capacity < best->block.capacity)) best = it;
    if (best == blocks_.end()) return nullptr;
    void* base = best->base;
    inUse_.emplace(base, best->block);
    markInUse(base, best->block.capacity);
    kept_ -= best->block.capacity;
    blocks_.erase(best);
    return base;
  }

  void adopt(void* base, Block block) {
    std::lock_guard<std::mutex> guard(lock_);
    inUse_.emplace(base, block);
  }

  // False for a block this cache did not hand out.
  bool keep(void* base) noexcept {
    Unmapping surplus;  // unmapping takes a while: not under the lock
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto used = inUse_.find(base);
      if (used == inUse_.end()) return false;
      const Block block = used->second;
      inUse_.erase(used);
      markKept(base, block.capacity);
      blocks_.push_back(FreeBlock{base, block, Clock::now()});
      kept_ += block.capacity;
      // Over the bound the smallest blocks go first: a large block serves
      // small requests as well, not the other way round.
      while (kept_ > kKeptBytes) {
        auto smallest = std::min_element(blocks_.begin(), blocks_.end(), [](const FreeBlock& a, const FreeBlock& b) {
          return a.block.capacity < b.block.capacity;
        });
        kept_ -= smallest->block.capacity;
        surplus.add(*smallest);
        blocks_.erase(smallest);
      }
      if (!releaser_) {
        releaser_thread_ = spawnThread(kReleaseThreadStack, [this] { releaseIdleBlocks(); });
        releaser_ = true;
      }
    }
    wake_.notify_one();
    return true;
  }

  // The record of a block in use, or one without calls when base is none.
  Block inUse(const void* base) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    auto used = inUse_.find(const_cast<void*>(base));
    return used == inUse_.end() ? Block{0, nullptr, nullptr} : used->second;
  }

  void noteHandedOut() noexcept { handedOut_.fetch_add(1, std::memory_order_relaxed); }
  std::size_t handedOut() const noexcept { return handedOut_.load(std::memory_order_relaxed); }

  std::size_t kept() {
    std::lock_guard<std::mutex> guard(lock_);
    return kept_;
  }

  void releaseAll() noexcept {
    Unmapping all;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& b : blocks_) all.add(b);
    blocks_.clear();  // keeps its room
    kept_ = 0;
  }

 private:
  // Runs for the life of the cache, asleep while nothing is kept.
  void releaseIdleBlocks() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      if (ending_) return;
      if (blocks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto oldest = std::min_element(blocks_.begin(), blocks_.end(), [](const FreeBlock& a, const FreeBlock& b) {
                      return a.lastUse < b.lastUse;
                    })->lastUse;
      if (Clock::now() < oldest + kBufferKeepTime) {
        wake_.wait_until(lock, oldest + kBufferKeepTime);
        continue;
      }
      {
        Unmapping idle;
        const auto deadline = Clock::now() - kBufferKeepTime;
        std::erase_if(blocks_, [&](const FreeBlock& b) {
          if (b.lastUse > deadline) return false;
          kept_ -= b.block.capacity;
          idle.add(b);
          return true;
        });
        lock.unlock();
      }
      lock.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<FreeBlock> blocks_;
  // The capacity of every block handed out, so release needs no size and a
  // block can serve any later request that fits.
  std::unordered_map<void*, Block> inUse_;
  std::size_t kept_ = 0;
  bool releaser_ = false;
  bool ending_ = false;
  pthread_t releaser_thread_{};
  std::atomic<std::size_t> handedOut_{0};
};

Cache::Cache() : state_(std::make_unique<State>()) {}

Cache::~Cache() = default;

void* Cache::allocate(std::size_t bytes) {
  if (bytes > SIZE_MAX - kGranule) throw std::bad_alloc();
  void* base = state_->take(bytes);
  if (base == nullptr) {
    const std::size_t capacity = (bytes + kGranule - 1) / kGranule * kGranule;
    const LargeMemory memory = largeMemory();
    base = memory.map(capacity);
    // Under an address-space limit the kept blocks may be what leaves no
    // room: they go back to the system before the request is refused.
    if (base == nullptr && state_->kept() > 0) {
      state_->releaseAll();
      base = memory.map(capacity);
    }
    if (base == nullptr) throw std::bad_alloc();
    try {
      state_->adopt(base, Block{capacity, memory.unmap, memory.drop});
    } catch (const std::bad_alloc&) {
      memory.unmap(base, capacity);
      throw;
    }
  }
  state_->noteHandedOut();
  return base;
}

bool Cache::release(void* block) noexcept { return state_->keep(block); }

std::size_t Cache::keptBytes() noexcept { return state_->kept(); }

std::size_t Cache::blocksHandedOut() noexcept { return state_->handedOut(); }

void Cache::releaseKept() noexcept { state_->releaseAll(); }

Cache::PageDrop Cache::pageDropOf(const void* block, std::size_t& capacity) noexcept {
  const Block used = state_->inUse(block);
  capacity = used.capacity;
  return used.drop;
}

namespace {

// Never destroyed: its release thread waits on it until the process ends,
// and a block may still be released while static objects are torn down.
Cache& unowned() {
  static Cache& instance = *std::make_unique<Cache>().release();
  return instance;
}

std::atomic<Cache*> installed{nullptr};

Cache& current() noexcept {
  Cache* cache = installed.load();
  return cache != nullptr ? *cache : unowned();
}

}  // namespace

Cache::Installed::Installed(Cache& cache) noexcept : InstallGuard(installed, cache) {}

void* allocate(std::size_t bytes) { return current().allocate(bytes); }

void release(void* block) noexcept {
  if (block == nullptr) return;
  // A block handed out before the installed cache was, by the cache made
  // for the process, goes back there.
  if (!current().release(block)) unowned().release(block);
}

namespace {

// The cache that handed block out, as release finds it, and its drop call.
Cache::PageDrop pageDropOf(const void* block, std::size_t& capacity) noexcept {
  if (block == nullptr) return nullptr;
  if (auto drop = current().pageDropOf(block, capacity)) return drop;
  return unowned().pageDropOf(block, capacity);
}

}  // namespace

bool canDropPages(const void* block) noexcept {
  std::size_t capacity = 0;
  return pageDropOf(block, capacity) != nullptr;
}

void dropPages(void* block, std::size_t bytes) noexcept {
  std::size_t capacity = 0;
  const auto drop = pageDropOf(block, capacity);
  if (drop == nullptr) return;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole = std::min((bytes + page - 1) / page * page, capacity);
  if (whole != 0) drop(block, whole);
}

std::size_t keptBytes() noexcept { return current().keptBytes(); }

std::size_t blocksHandedOut() noexcept { return current().blocksHandedOut(); }

void releaseKept() noexcept { current().releaseKept(); }

}  // namespace korvel::buffer_cache
