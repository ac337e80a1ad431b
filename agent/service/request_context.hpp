#pragma once
// What one worker owns for its request: the request itself, its id and
// cancel flag, and the process-wide services the handlers may use.
#include <cstdint>
#include <memory>

#include "core/wire/arguments.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/sys/sequence_counter.hpp"
#include "service/active_requests.hpp"

namespace korvel {

struct RequestContext {
  Request request;
  std::shared_ptr<FileHandleTable> fileHandles;
  std::shared_ptr<SequenceCounter> sequence;
  std::shared_ptr<CancelFlag> cancelFlag;
  std::shared_ptr<ActiveRequests> activeRequests;
  std::uint64_t id = 0;
};

}  // namespace korvel
