#include "service/active_requests.hpp"

namespace korvel {

bool ActiveRequests::tryRegister(std::uint64_t id, std::shared_ptr<CancelFlag> flag) {
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_.size() >= kCapacity || entries_.count(id) != 0) return false;
  entries_.emplace(id, std::move(flag));
  return true;
}

void ActiveRequests::cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->set();
}

void ActiveRequests::cancelAll() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, flag] : entries_) flag->set();
}

void ActiveRequests::unregister(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(id);
}

}  // namespace korvel
