#pragma once
// Everything the message loop keeps for one request, in one allocation that
// the main thread makes and frees: the arena its parsed value lives in, the
// block of its line where its "data" stayed there, its cancel flag, and its
// worker's context and body. The worker only runs it;
// the worker list frees it once the worker's thread has gone.
#include <optional>

#include "core/sys/cancel_flag.hpp"
#include "core/wire/line_reader.hpp"
#include "core/wire/request_arena.hpp"
#include "service/request_context.hpp"
#include "service/worker_list.hpp"

namespace korvel {

class RequestRecord final : public WorkerList::Record {
 public:
  RequestArena& arena() noexcept { return arena_; }
  // The block of the request's line, which its context's dataInLine views.
  void keepLine(LineBlock line) noexcept { line_ = std::move(line); }
  CancelFlag& cancelFlag() noexcept { return flag_; }

  // What the worker runs: answers ctx's request, or answers EIO "Cannot
  // allocate memory" without reading it when noMemory.
  void prepare(RequestContext ctx, bool noMemory) {
    ctx_.emplace(std::move(ctx));
    noMemory_ = noMemory;
  }
  void run() noexcept override;

 private:
  RequestArena arena_;  // first: it outlives the request's value in ctx_
  LineBlock line_;      // outlives ctx_ too
  CancelFlag flag_;
  std::optional<RequestContext> ctx_;
  bool noMemory_ = false;
};

}  // namespace korvel
