#pragma once
// The changes of a watch between two "change" events: each path once, in
// the order first seen, at most a bounded number of them. Past the bound
// the batch becomes an overflow and keeps nothing, so a storm of changes
// costs no more memory than a full batch.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvel::fs {

struct WatchEvent {
  std::vector<std::string> changes;
  bool overflow = false;  // changes may have been lost: the host rescans
};

class ChangeBatch {
 public:
  explicit ChangeBatch(std::size_t maxPaths) : maxPaths_(maxPaths) {}

  void add(std::string_view path);
  // Changes may have been lost: the event says so and carries no path, since
  // the host rescans everything.
  void overflow();
  // Nothing to send: no path and no overflow.
  bool empty() const noexcept { return !overflow_ && order_.empty(); }
  // The event for what was gathered; the batch starts afresh.
  WatchEvent take();

 private:
  std::size_t maxPaths_;
  bool overflow_ = false;
  std::unordered_set<std::string> seen_;
  std::vector<const std::string*> order_;  // into seen_, whose nodes stay put
};

}  // namespace korvel::fs
