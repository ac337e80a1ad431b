#include "quit_guard.h"

#include "alerts.h"
#include "core/quit_decision.hpp"
#include "gnustep_compat.h"

using korvel::updater::TerminateReply;

// Written once, by the start sequence on the main thread; read by the guard on
// the main thread.
static korvel::updater::PrepareQuit prepareQuit = nullptr;
static IMP originalShouldTerminate = NULL;

using ShouldTerminateImp = NSApplicationTerminateReply (*)(id, SEL, id);

static NSApplicationTerminateReply shouldTerminate(id self, SEL selector, id sender) {
  NSApplicationTerminateReply reply = reinterpret_cast<ShouldTerminateImp>(originalShouldTerminate)(self, selector, sender);
  korvel::updater::QuitDecision decision = korvel::updater::decideQuit(static_cast<TerminateReply>(reply), prepareQuit);
  if (decision.showRefusalAlert) KorvelRunAlert(korvel::updater::quitRefusedAlert);
  return static_cast<NSApplicationTerminateReply>(decision.reply);
}

void KorvelInstallQuitGuard(korvel::updater::PrepareQuit callback) {
  prepareQuit = callback;
  id delegate = [NSApp delegate];
  if (delegate == nil) return;
  Method method = class_getInstanceMethod([delegate class], @selector(applicationShouldTerminate:));
  if (method == NULL) return;
  // On the method itself, which may be a superclass's: every class using this
  // implementation gets the guard, and the guard calls what was there before.
  originalShouldTerminate = method_setImplementation(method, reinterpret_cast<IMP>(shouldTerminate));
}
