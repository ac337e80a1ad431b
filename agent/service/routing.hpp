#pragma once
// From a request to its handler: one table names every method, the shape of
// its main argument and the handler, and routing decodes that argument
// before the handler runs.
#include "core/wire/reply.hpp"
#include "service/request_context.hpp"

namespace korvel {

Outcome dispatchRequest(RequestContext& ctx);

}  // namespace korvel
