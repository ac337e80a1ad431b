#include "updater_object.h"

#include "alerts.h"
#include "core/menu_validation.hpp"
#include "core/status.hpp"
#include "framework_binding.h"
#include "ns_text.h"
#include "update_menu.h"

#include <optional>

using korvel::updater::StatusEvent;

@implementation KorvelUpdater

@synthesize configured = configured_;
@synthesize controller = controller_;
@synthesize restartItem = restartItem_;
@synthesize status = status_;

- (void)dealloc {
  [controller_ release];
  [restartItem_ release];
  if (installHandler_ != nil) Block_release(installHandler_);
  [status_ release];
  [super dealloc];
}

// Written by hand: a synthesized block property is not safe under every
// runtime this builds for, and blocks are never sent messages here.
- (KorvelInstallNowHandler)installHandler {
  @synchronized(self) {
    return installHandler_;
  }
}

// A stored handler is never cleared: a framework that offers nil offers
// nothing, and the restart item must keep the handler it has.
- (void)setInstallHandler:(KorvelInstallNowHandler)handler {
  if (handler == nil) return;
  KorvelInstallNowHandler copied = Block_copy(handler);
  KorvelInstallNowHandler previous;
  @synchronized(self) {
    previous = installHandler_;
    installHandler_ = copied;
  }
  if (previous != nil) Block_release(previous);
}

// An owned reference to the current handler, or nil: it stays valid even if
// the framework hands over a new handler while this one runs.
- (KorvelInstallNowHandler)copyInstallHandler {
  @synchronized(self) {
    if (installHandler_ == nil) return nil;
    return Block_copy(installHandler_);
  }
}

- (void)applyStatusEvent:(StatusEvent)event error:(NSError*)error {
  std::string description = KorvelUTF8([error localizedDescription]);
  [self setStatus:KorvelNSString(korvel::updater::statusAfter(event, description))];
}

- (void)startFramework {
  NSError* error = nil;
  id<KorvelFrameworkController> controller = KorvelCreateFrameworkController(self, &error);
  if (controller == nil) {
    [self applyStatusEvent:StatusEvent::updaterFailedToStart error:error];
    return;
  }
  [self setController:controller];
  [controller release];
  error = nil;
  if ([controller startUpdater:&error]) {
    [self applyStatusEvent:StatusEvent::updaterStarted error:nil];
  } else {
    // The controller stays stored, so later checks still go to it.
    [self applyStatusEvent:StatusEvent::updaterFailedToStart error:error];
  }
}

- (id<KorvelFrameworkUpdater>)frameworkUpdater {
  return [[self controller] updater];
}

// ---- menu actions

- (void)check:(id)sender {
  if ([self configured]) {
    [[self controller] checkForUpdates:sender];
  } else {
    KorvelRunAlert(korvel::updater::notConfiguredAlert);
  }
}

- (void)toggleChecks:(id)sender {
  (void)sender;
  id<KorvelFrameworkUpdater> updater = [self frameworkUpdater];
  [updater setAutomaticallyChecksForUpdates:![updater automaticallyChecksForUpdates]];
}

// The menu presents automatic downloads as installing updates on quit.
- (void)toggleInstallation:(id)sender {
  (void)sender;
  id<KorvelFrameworkUpdater> updater = [self frameworkUpdater];
  [updater setAutomaticallyDownloadsUpdates:![updater automaticallyDownloadsUpdates]];
}

- (void)restart:(id)sender {
  (void)sender;
  KorvelInstallNowHandler handler = [self copyInstallHandler];
  if (handler == nil) return;
  handler();
  Block_release(handler);
}

- (BOOL)validateMenuItem:(NSMenuItem*)item {
  id<KorvelFrameworkUpdater> updater = [self frameworkUpdater];
  korvel::updater::UpdaterFlags flags;
  flags.canCheckForUpdates = [updater canCheckForUpdates];
  flags.automaticallyChecksForUpdates = [updater automaticallyChecksForUpdates];
  flags.automaticallyDownloadsUpdates = [updater automaticallyDownloadsUpdates];
  flags.allowsAutomaticUpdates = [updater allowsAutomaticUpdates];
  korvel::updater::ItemValidation validation = korvel::updater::validateItem(
      KorvelActionForSelector([item action]), [self configured], flags, [self installHandler] != nil);
  if (validation.checkMark.has_value()) {
    [item setState:*validation.checkMark ? NSControlStateValueOn : NSControlStateValueOff];
  }
  return validation.enabled;
}

// ---- update framework callbacks (main thread)

- (void)updaterDidFindValidUpdate:(id)update {
  (void)update;
  [self applyStatusEvent:StatusEvent::validUpdateFound error:nil];
}

- (BOOL)updaterWillInstallUpdateOnQuit:(id)update installNowHandler:(KorvelInstallNowHandler)installNow {
  (void)update;
  [self setInstallHandler:installNow];
  [self applyStatusEvent:StatusEvent::installScheduledOnQuit error:nil];
  [[self restartItem] setHidden:NO];
  return YES;
}

- (void)updaterDidAbortWithError:(NSError*)error {
  [self updaterDidFinishUpdateCycleWithError:error];
}

// An abort and the end of its cycle carry the same error and set the same
// status, whichever of the two arrives.
- (void)updaterDidFinishUpdateCycleWithError:(NSError*)error {
  std::string domain = KorvelUTF8([error domain]);
  std::string description = KorvelUTF8([error localizedDescription]);
  std::optional<korvel::updater::CycleAbort> abort;
  if (error != nil) abort = korvel::updater::CycleAbort{domain, static_cast<long long>([error code]), description};
  [self setStatus:KorvelNSString(korvel::updater::statusAfterFinishedCycle(abort, [self installHandler] != nil))];
}

@end
