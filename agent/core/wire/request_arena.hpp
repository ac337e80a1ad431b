#pragma once
// The memory one request's parsed value lives in. Small values (the keys,
// the path, the object's table: a few hundred bytes for most requests) are
// carved from a block that comes with the arena, and from further blocks
// the arena takes if a value outgrows it; none is given back on its own,
// only all at once with clear() or the arena. Large strings (1 MiB or more:
// the text of a "writeFile" that could not stay in its line) come from the
// buffer cache and go back as soon as the value lets them go, so a finished
// request holds no large block.
//
// The message loop parses each request into the arena of the record it
// keeps for it, and frees the record itself: the memory a request takes is
// then taken and given back by the one thread, whose allocator's caches
// stay warm, instead of being freed by workers on other threads.
// Not thread-safe: one thread at a time uses it, the loop while it parses,
// then the request's worker.
#include <cstddef>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

namespace korvel {

class RequestArena final : public boost::json::memory_resource {
 public:
  static constexpr std::size_t kInlineBytes = 1536;

  RequestArena();
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // For values that live in the arena; they must be gone before it is
  // cleared or destroyed.
  boost::json::storage_ptr storage() noexcept { return boost::json::storage_ptr(this); }
  // Gives back every small value's memory at once, the inline block kept.
  void clear() noexcept { small_.release(); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) unsigned char inline_[kInlineBytes];
  boost::json::monotonic_resource small_;
};

}  // namespace korvel
