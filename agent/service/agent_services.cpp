#include "service/agent_services.hpp"

#include "platform/platform.hpp"

namespace korvel {

AgentServices::AgentServices(int outputFd)
    : output_(outputFd, platform::waitUntilReady, platform::pageSpliceFor(outputFd)) {}

}  // namespace korvel
