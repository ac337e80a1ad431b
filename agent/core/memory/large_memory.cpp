#include "core/memory/large_memory.hpp"

#include <atomic>
#include <cstdlib>

namespace korvel {
namespace {

void* mallocBlock(std::size_t bytes) noexcept { return std::malloc(bytes); }
void freeBlock(void* block, std::size_t) noexcept { std::free(block); }

std::atomic<void* (*)(std::size_t) noexcept> mapCall{mallocBlock};
std::atomic<void (*)(void*, std::size_t) noexcept> unmapCall{freeBlock};

}  // namespace

void useLargeMemory(LargeMemory calls) noexcept {
  unmapCall.store(calls.unmap);
  mapCall.store(calls.map);
}

LargeMemory largeMemory() noexcept { return {mapCall.load(), unmapCall.load()}; }

}  // namespace korvel
