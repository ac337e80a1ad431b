#pragma once
// Byte payloads (file contents, git input and output) travel in ByteBuffer.
// Its allocator leaves new elements uninitialised, so sizing a buffer before
// a read or a decode does not first fill 64 MiB with zeros.
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace korvel
