#include "core/memory/large_memory.hpp"

#include <atomic>
#include <cstdlib>

namespace korvel {
namespace {

void* mallocBlock(std::size_t bytes) noexcept { return std::malloc(bytes); }
void freeBlock(void* block, std::size_t) noexcept { std::free(block); }
void* reallocBlock(void* block, std::size_t, std::size_t newBytes) noexcept { return std::realloc(block, newBytes); }

std::atomic<void* (*)(std::size_t) noexcept> mapCall{mallocBlock};
std::atomic<void (*)(void*, std::size_t) noexcept> unmapCall{freeBlock};
std::atomic<void* (*)(void*, std::size_t, std::size_t) noexcept> resizeCall{reallocBlock};
std::atomic<void (*)(void*, std::size_t) noexcept> dropCall{nullptr};

}  // namespace

void useLargeMemory(LargeMemory calls) noexcept {
  unmapCall.store(calls.unmap);
  resizeCall.store(calls.resize);
  dropCall.store(calls.drop);
  mapCall.store(calls.map);
}

LargeMemory largeMemory() noexcept { return {mapCall.load(), unmapCall.load(), resizeCall.load(), dropCall.load()}; }

}  // namespace korvel
