#include "service/worker_list.hpp"

#include <algorithm>

namespace korvel {

void WorkerList::reap() {
  std::erase_if(workers_, [this](const Worker& w) {
    if (!w.finished->load(std::memory_order_acquire)) return false;
    if (w.stack == nullptr) {
      pthread_detach(w.thread);
      return true;
    }
    // The body is done and the thread only has its exit left, so the join
    // is short; after it nothing runs on the stack any more.
    pthread_join(w.thread, nullptr);
    stacks_.give(w.stack);
    return true;
  });
}

bool WorkerList::allFinished() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& w) { return w.finished->load(std::memory_order_acquire); });
}

void WorkerList::joinAll() {
  for (auto& w : workers_) {
    pthread_join(w.thread, nullptr);
    if (w.stack != nullptr) stacks_.give(w.stack);
  }
  workers_.clear();
}

}  // namespace korvel
