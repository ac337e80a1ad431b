#pragma once
// The state shared between the message loop and the workers: the requests in
// flight with their cancel flags, the process-wide sequence counter, and what
// one worker owns for its request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/arguments.hpp"
#include "core/memory_budget.hpp"

namespace korvel {

class FileHandleTable;

// Set by a "cancel" line or at the end of input, never cleared; only git
// runs look at it.
class CancelFlag {
 public:
  void set() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool isSet() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

// Hands out 1, 2, 3, ... to "open" (handle ids) and "mkdtemp" (name suffixes).
class SequenceCounter {
 public:
  std::uint64_t next() noexcept { return value_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{1};
};

class ActiveRequests {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Refused (false) when kCapacity requests are registered or the id is.
  bool tryRegister(std::uint64_t id, std::shared_ptr<CancelFlag> flag);
  void cancel(std::uint64_t id);
  void cancelAll();
  void unregister(std::uint64_t id);

 private:
  std::mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<CancelFlag>> entries_;
};

struct RequestContext {
  // The budget held for the request's long strings; declared first, so it
  // is given back only after the request that holds them is gone.
  MemoryReservation lineMemory;
  Request request;
  std::shared_ptr<FileHandleTable> fileHandles;
  std::shared_ptr<SequenceCounter> sequence;
  std::shared_ptr<CancelFlag> cancelFlag;
  std::shared_ptr<ActiveRequests> activeRequests;
  std::uint64_t id = 0;
};

}  // namespace korvel
