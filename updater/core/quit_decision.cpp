#include "quit_decision.hpp"

namespace korvel::updater {

QuitDecision decideQuit(TerminateReply delegateReply, PrepareQuit prepareQuit) {
  if (delegateReply != TerminateReply::now) return {delegateReply, false};
  if (prepareQuit == nullptr || savedAnswer(prepareQuit())) return {TerminateReply::now, false};
  return {TerminateReply::cancel, true};
}

}  // namespace korvel::updater
