#include "service/worker_list.hpp"

namespace korvel {

void WorkerList::reap() {
  std::erase_if(workers_, [](const Worker& w) {
    if (!w.finished->load(std::memory_order_acquire)) return false;
    pthread_detach(w.thread);
    return true;
  });
}

void WorkerList::joinAll() {
  for (auto& w : workers_) pthread_join(w.thread, nullptr);
  workers_.clear();
}

}  // namespace korvel
