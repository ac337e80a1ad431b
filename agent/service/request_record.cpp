#include "service/request_record.hpp"

#include <cerrno>
#include <new>

#include "service/reply_step.hpp"
#include "service/routing.hpp"

namespace korvel {

void RequestRecord::run() noexcept {
  RequestContext& ctx = *ctx_;
  try {
    Outcome outcome = noMemory_ ? Outcome(fail(fromSystemError(ENOMEM))) : dispatchRequest(ctx);
    finishRequest(ctx, std::move(outcome));
  } catch (const std::bad_alloc&) {
    // Not even the error could be made: as in finishRequest, the request
    // goes unanswered rather than the agent ending.
    ctx.activeRequests->unregister(ctx.id);
  }
  // The request's value (a large string in it goes back to the buffer
  // cache now), its line and the shared services go with the body.
  ctx_.reset();
  line_ = LineBlock();
}

}  // namespace korvel
