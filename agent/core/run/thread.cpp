#include "core/run/thread.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvel::detail {
namespace {

[[noreturn]] void threadSpawnFailed(int error) {
  std::string message = "korvel-remote-helper: failed to spawn thread: ";
  message += std::strerror(error);
  message += '\n';
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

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
