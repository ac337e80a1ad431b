#include "core/worker_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dispatch.hpp"

namespace korvel {
namespace detail {

void threadSpawnFailed(int error) {
  std::string message = "korvel-remote-helper: failed to spawn thread: ";
  message += std::strerror(error);
  message += '\n';
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

pthread_t spawnRaw(std::size_t stackSize, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) threadSpawnFailed(e);
  if (int e = pthread_attr_setstacksize(&attr, stackSize); e != 0) threadSpawnFailed(e);
  pthread_t thread;
  int e = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) threadSpawnFailed(e);
  return thread;
}

}  // namespace detail

void WorkerList::start(RequestContext ctx) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  pthread_t thread = spawnThread(kStackSize, [ctx = std::move(ctx), finished]() mutable {
    {
      RequestContext owned = std::move(ctx);
      Outcome outcome = dispatchRequest(owned);
      finishRequest(owned, std::move(outcome));
    }  // the context is released before the thread counts as finished
    finished->store(true, std::memory_order_release);
  });
  workers_.push_back(Worker{thread, std::move(finished)});
}

void WorkerList::reap() {
  std::erase_if(workers_, [](const Worker& w) {
    if (!w.finished->load(std::memory_order_acquire)) return false;
    pthread_detach(w.thread);
    return true;
  });
}

bool WorkerList::allFinished() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& w) { return w.finished->load(std::memory_order_acquire); });
}

void WorkerList::joinAll() {
  for (auto& w : workers_) pthread_join(w.thread, nullptr);
  workers_.clear();
}

}  // namespace korvel
