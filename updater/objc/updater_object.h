#pragma once
// KorvelUpdater: the bridge's single shared object. It holds the status and
// the framework's controller, receives the framework's callbacks, and is the
// target and validator of the update menu items.
#include "gnustep_compat.h"
#import "update_framework.h"

#include "core/status.hpp"

@interface KorvelUpdater : NSObject <NSMenuItemValidation, KorvelUpdaterDelegate> {
 @private
  BOOL configured_;
  id<KorvelFrameworkController> controller_;
  NSMenuItem* restartItem_;
  KorvelInstallNowHandler installHandler_;
  NSString* status_;
}

// Whether the bundle carries both update settings; fixed by the start sequence.
@property(atomic, assign) BOOL configured;
// The framework's standard controller; nil when not configured.
@property(atomic, retain) id<KorvelFrameworkController> controller;
// "Restart to Update", hidden until an update is ready.
@property(atomic, retain) NSMenuItem* restartItem;
// The framework's install-now handler, copied; nil until one is offered, and
// never cleared: setting nil is ignored. The getter's block stays valid while
// the object holds it.
@property(atomic, copy) KorvelInstallNowHandler installHandler;
// The current status, as korvel_updater_status reports it.
@property(atomic, copy) NSString* status;

// Sets the status that `event` names; `error` gives the description of the two
// error events.
- (void)applyStatusEvent:(korvel::updater::StatusEvent)event error:(NSError*)error;

// Creates the framework's controller, stores it and starts its updater.
- (void)startFramework;

// Menu actions; the sender is the chosen menu item, or nil.
- (void)check:(id)sender;
- (void)toggleChecks:(id)sender;
- (void)toggleInstallation:(id)sender;
- (void)restart:(id)sender;

- (BOOL)validateMenuItem:(NSMenuItem*)item;

@end
