#include "core/worker_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dispatch.hpp"
#include "platform/platform.hpp"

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
  ThreadStack stack = stacks_.take();
  if (!stack) detail::threadSpawnFailed(errno);
  auto finished = std::make_unique<std::atomic<bool>>(false);
  struct Body {
    RequestContext ctx;
    std::atomic<bool>* finished;
  };
  auto body = std::make_unique<Body>(Body{std::move(ctx), finished.get()});
  auto entry = [](void* arg) -> void* {
    std::atomic<bool>* finished = nullptr;
    {
      std::unique_ptr<Body> owned(static_cast<Body*>(arg));
      finished = owned->finished;
      Outcome outcome = dispatchRequest(owned->ctx);
      finishRequest(owned->ctx, std::move(outcome));
    }  // the context is released before the thread counts as finished
    finished->store(true, std::memory_order_release);
    return nullptr;
  };
  pthread_t thread;
  if (int e = startOnStack(stack, entry, body.get(), thread); e != 0) detail::threadSpawnFailed(e);
  (void)body.release();  // the thread owns the body now
  workers_.push_back(Worker{thread, std::move(finished), std::move(stack)});
}

void WorkerList::reap() {
  // A worker that has set its flag may still be on its way out; it stays
  // listed, stack and all, until a later reaping finds it gone.
  auto kept = workers_.begin();
  for (auto& w : workers_) {
    if (w.finished->load(std::memory_order_acquire) && platform::joinIfEnded(w.thread)) {
      stacks_.give(std::move(w.stack));
      continue;
    }
    if (&*kept != &w) *kept = std::move(w);
    ++kept;
  }
  workers_.erase(kept, workers_.end());
}

bool WorkerList::allFinished() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& w) { return w.finished->load(std::memory_order_acquire); });
}

void WorkerList::joinAll() {
  for (auto& w : workers_) {
    pthread_join(w.thread, nullptr);
    stacks_.give(std::move(w.stack));
  }
  workers_.clear();
}

}  // namespace korvel
