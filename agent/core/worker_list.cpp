#include "core/worker_list.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace detail

namespace {
std::size_t guardSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
}  // namespace

StackPool::~StackPool() {
  for (void* stack : free_) ::munmap(static_cast<char*>(stack) - guardSize(), size_ + guardSize());
}

void* StackPool::take() {
  if (!free_.empty()) {
    void* stack = free_.back();
    free_.pop_back();
    return stack;
  }
  void* mapping = ::mmap(nullptr, size_ + guardSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // An overflow faults on the guard instead of writing into what lies below.
  if (::mprotect(mapping, guardSize(), PROT_NONE) != 0) {
    ::munmap(mapping, size_ + guardSize());
    return nullptr;
  }
  return static_cast<char*>(mapping) + guardSize();
}

void StackPool::give(void* stack) {
  if (free_.size() < kKept) {
    free_.push_back(stack);
    return;
  }
  ::munmap(static_cast<char*>(stack) - guardSize(), size_ + guardSize());
}

void WorkerList::start(RequestContext ctx) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  void* stack = stacks_.take();
  pthread_t thread = spawnThread(kStackSize, [ctx = std::move(ctx), finished]() mutable {
    {
      RequestContext owned = std::move(ctx);
      Outcome outcome = dispatchRequest(owned);
      finishRequest(owned, std::move(outcome));
    }  // the context is released before the thread counts as finished
    finished->store(true, std::memory_order_release);
  }, stack);
  workers_.push_back(Worker{thread, std::move(finished), stack});
}

void WorkerList::reap() {
  std::erase_if(workers_, [this](const Worker& w) {
    if (!w.finished->load(std::memory_order_acquire)) return false;
    if (w.stack == nullptr) {
      pthread_detach(w.thread);
      return true;
    }
    // The request is done and the thread only has its exit left, so the
    // join is short; after it nothing runs on the stack any more.
    pthread_join(w.thread, nullptr);
    stacks_.give(w.stack);
    return true;
  });
}

void WorkerList::joinAll() {
  for (auto& w : workers_) {
    pthread_join(w.thread, nullptr);
    if (w.stack != nullptr) stacks_.give(w.stack);
  }
  workers_.clear();
}

}  // namespace korvel
