#include "service/worker_list.hpp"

#include <algorithm>

namespace korvel {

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
