#pragma once
// The requests in flight with their cancel flags, shared between the message
// loop (which registers and cancels) and the workers (which unregister once
// their reply is written).
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/sys/cancel_flag.hpp"
#include "core/sys/limits.hpp"

namespace korvel {

class ActiveRequests {
 public:
  static constexpr std::size_t kCapacity = kMaxRequestsInFlight;

  // Refused (false) when kCapacity requests are registered or the id is.
  bool tryRegister(std::uint64_t id, std::shared_ptr<CancelFlag> flag);
  void cancel(std::uint64_t id);
  void cancelAll();
  void unregister(std::uint64_t id);

 private:
  std::mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<CancelFlag>> entries_;
};

}  // namespace korvel
