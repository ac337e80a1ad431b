#pragma once
// What one worker owns for its request: the request itself, its id and
// cancel flag, and its shares of the objects every request shares; beside
// them the agent's services (the output, the budget), which outlive every
// worker.
#include <cstdint>
#include <memory>
#include <span>

#include "core/wire/arguments.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/sys/sequence_counter.hpp"
#include "service/active_requests.hpp"
#include "service/agent_services.hpp"

namespace korvel {

struct RequestContext {
  Request request;
  AgentServices& services;
  std::shared_ptr<FileHandleTable> fileHandles;
  std::shared_ptr<SequenceCounter> sequence;
  CancelFlag* cancelFlag = nullptr;  // the request record's
  std::shared_ptr<ActiveRequests> activeRequests;
  std::uint64_t id = 0;
  // The text of the request's "data" where it stayed in its line (the
  // member holds "" instead); the request's record owns the line's block.
  std::span<char> dataInLine;
};

}  // namespace korvel
