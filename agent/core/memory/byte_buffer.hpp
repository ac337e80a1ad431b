#pragma once
// Byte payloads (file contents, git input and output) travel in ByteBuffer.
// Its allocator leaves new elements uninitialised, so sizing a buffer before
// a read or a decode does not first fill 64 MiB with zeros, and takes large
// buffers from the kept blocks of core/memory/buffer_cache.hpp, so a 64 MiB read
// after another one does not fault in 64 MiB of fresh pages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/buffer_cache.hpp"

namespace korvel {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  T* allocate(std::size_t n) {
    if (isLarge(n)) return static_cast<T*>(buffer_cache::allocate(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (isLarge(n))
      buffer_cache::release(p);
    else
      std::allocator<T>::deallocate(p, n);
  }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

 private:
  // Counts too large for memory at all stay with std::allocator, which
  // refuses them the standard way.
  static constexpr bool isLarge(std::size_t n) noexcept {
    return alignof(T) <= alignof(std::max_align_t) && n >= buffer_cache::kMinBytes / sizeof(T) &&
           n <= SIZE_MAX / 2 / sizeof(T);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace korvel
