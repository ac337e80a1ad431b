#include "service/worker_list.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace korvel {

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
