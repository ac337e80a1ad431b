#pragma once
// The requests in flight with their cancel flags, shared between the message
// loop (which registers and cancels) and the workers (which unregister once
// their reply is written). A fixed table: registering and unregistering
// take no memory, so nothing a worker frees was allocated by the loop. Each
// flag belongs to its request's record (service/request_record.hpp), which
// outlives the entry.
#include <array>
#include <cstdint>
#include <mutex>

#include "core/sys/cancel_flag.hpp"
#include "core/sys/limits.hpp"

namespace korvel {

class ActiveRequests {
 public:
  static constexpr std::size_t kCapacity = kMaxRequestsInFlight;

  // Refused (false) when kCapacity requests are registered or the id is.
  bool tryRegister(std::uint64_t id, CancelFlag* flag);
  void cancel(std::uint64_t id);
  void cancelAll();
  void unregister(std::uint64_t id);

 private:
  struct Entry {
    std::uint64_t id = 0;  // 0: free (request ids start at 1)
    CancelFlag* flag = nullptr;
  };
  Entry* find(std::uint64_t id);

  std::mutex lock_;
  std::array<Entry, kCapacity> entries_{};
  std::size_t count_ = 0;
};

}  // namespace korvel
