#include "service/active_requests.hpp"

namespace korvel {

ActiveRequests::Entry* ActiveRequests::find(std::uint64_t id) {
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

bool ActiveRequests::tryRegister(std::uint64_t id, CancelFlag* flag) {
  std::lock_guard<std::mutex> guard(lock_);
  if (id == 0 || count_ >= kCapacity || find(id) != nullptr) return false;
  Entry* free = find(0);
  *free = Entry{id, flag};
  ++count_;
  return true;
}

void ActiveRequests::cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (id == 0) return;
  if (Entry* e = find(id)) e->flag->set();
}

void ActiveRequests::cancelAll() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& e : entries_)
    if (e.id != 0) e.flag->set();
}

void ActiveRequests::unregister(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (id == 0) return;
  if (Entry* e = find(id)) {
    *e = Entry{};
    --count_;
  }
}

}  // namespace korvel
