#include "core/wire/request_arena.hpp"

#include "core/memory/buffer_cache.hpp"

namespace korvel {
namespace {

bool isLarge(std::size_t bytes, std::size_t align) noexcept {
  return bytes >= buffer_cache::kMinBytes && align <= alignof(std::max_align_t);
}

}  // namespace

RequestArena::RequestArena() : small_(inline_, sizeof inline_) {}

void* RequestArena::do_allocate(std::size_t bytes, std::size_t align) {
  if (isLarge(bytes, align)) return buffer_cache::allocate(bytes);
  return small_.allocate(bytes, align);
}

void RequestArena::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  if (isLarge(bytes, align)) buffer_cache::release(p);
}

}  // namespace korvel
