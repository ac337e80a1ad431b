#pragma once
// AgentServices owns everything the agent shares across its requests for
// its whole life: standard output's writer, the large-buffer budget, the
// buffer cache, the registry of blocking calls, and the three objects the
// workers hold shares of (the requests in flight, the file handles, the
// sequence counter). main makes one before the hello line and hands it by
// reference to the message loop, which hands it to every request; a test
// makes a fresh one of its own.
//
// The buffer cache and the blocking-call registry are reached where no
// reference can be passed (the allocator of every large buffer, the calls
// deep inside the fs methods), so this object installs its own for its
// life. The shared three keep their shared ownership: this object holds the
// main thread's share, each worker one through its RequestContext, and the
// last holder destroys each; the file handle table closes every descriptor
// still registered then.
#include <memory>

#include "core/memory/buffer_cache.hpp"
#include "core/memory/memory_budget.hpp"
#include "core/sys/blocking_call.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/sys/sequence_counter.hpp"
#include "core/wire/output_writer.hpp"
#include "service/active_requests.hpp"

namespace korvel {

class AgentServices {
 public:
  // Replies, events and the hello line go to outputFd, standard output in
  // the agent.
  explicit AgentServices(int outputFd);
  AgentServices(const AgentServices&) = delete;
  AgentServices& operator=(const AgentServices&) = delete;

  OutputWriter& output() noexcept { return output_; }
  MemoryBudget& largeBuffers() noexcept { return largeBuffers_; }
  buffer_cache::Cache& bufferCache() noexcept { return bufferCache_; }
  blocking::BlockingCalls& blockingCalls() noexcept { return blockingCalls_; }

  const std::shared_ptr<ActiveRequests>& activeRequests() const noexcept { return activeRequests_; }
  const std::shared_ptr<FileHandleTable>& fileHandles() const noexcept { return fileHandles_; }
  const std::shared_ptr<SequenceCounter>& sequence() const noexcept { return sequence_; }

 private:
  // First made, last gone: every large buffer of the members below comes
  // from it and goes back to it.
  buffer_cache::Cache bufferCache_;
  buffer_cache::Cache::Installed bufferCacheInstalled_{bufferCache_};
  blocking::BlockingCalls blockingCalls_;
  blocking::BlockingCalls::Installed blockingCallsInstalled_{blockingCalls_};
  MemoryBudget largeBuffers_{kLargeBufferBudget, kBudgetPatience, kBudgetStopPatience};
  OutputWriter output_;
  std::shared_ptr<ActiveRequests> activeRequests_ = std::make_shared<ActiveRequests>();
  std::shared_ptr<FileHandleTable> fileHandles_ = std::make_shared<FileHandleTable>();
  std::shared_ptr<SequenceCounter> sequence_ = std::make_shared<SequenceCounter>();
};

}  // namespace korvel
