#include "core/sys/thread.hpp"

#include <cstring>

#include "core/sys/fatal.hpp"

namespace korvel::detail {
namespace {

[[noreturn]] void threadSpawnFailed(int error) { fatal("failed to spawn thread: ", std::strerror(error)); }

}  // namespace

pthread_t spawnRaw(std::size_t stackSize, void* stack, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) threadSpawnFailed(e);
  if (int e = stack != nullptr ? pthread_attr_setstack(&attr, stack, stackSize)
                               : pthread_attr_setstacksize(&attr, stackSize);
      e != 0)
    threadSpawnFailed(e);
  pthread_t thread;
  int e = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) threadSpawnFailed(e);
  return thread;
}

}  // namespace korvel::detail
