#include "service/worker_list.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace korvel {

void WorkerList::reap() {
  std::erase_if(workers_, [this](const Worker& w) {
    if (!w.finished->load(std::memory_order_acquire)) return false;
    if (w.stack == nullptr) {
      pthread_detach(w.thread);
      return true;
    }
    // After the join nothing runs on the stack any more.
    if (!platform::joinIfEnded(w.thread)) return false;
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
