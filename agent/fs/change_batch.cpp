#include "fs/change_batch.hpp"

namespace korvel::fs {

void ChangeBatch::add(std::string_view path) {
  if (overflow_) return;
  std::string key(path);
  if (seen_.count(key) != 0) return;
  if (order_.size() >= maxPaths_) {
    overflow();
    return;
  }
  order_.push_back(&*seen_.insert(std::move(key)).first);
}

void ChangeBatch::overflow() {
  overflow_ = true;
  order_.clear();
  seen_.clear();
}

WatchEvent ChangeBatch::take() {
  WatchEvent event;
  event.overflow = overflow_;
  event.changes.reserve(order_.size());
  for (const std::string* path : order_) event.changes.push_back(std::move(seen_.extract(*path).value()));
  order_.clear();
  seen_.clear();
  overflow_ = false;
  return event;
}

}  // namespace korvel::fs
