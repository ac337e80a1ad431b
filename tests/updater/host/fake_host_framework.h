#pragma once
// A second stand-in for the update framework, shaped as a framework shipped
// with the host application is: its own class, selector and protocol names,
// which fake_host_framework_names.h hands to the host binding
// (framework_binding_host.mm, built into this test). Like such a framework it
// keeps its delegate unretained and calls the delegate's optional callbacks
// only when the delegate answers to them.
#include <string>
#include <vector>

#include "gnustep_compat.h"

@protocol FakeHostUpdaterDelegate <NSObject>
@optional
- (void)hostUpdater:(id)updater foundUpdate:(id)update;
- (BOOL)hostUpdater:(id)updater willInstallOnQuit:(id)update installingNowWith:(void (^)(void))installNow;
- (void)hostUpdater:(id)updater abortedWithError:(NSError*)error;
@end

@interface FakeHostUpdater : NSObject {
 @public
  BOOL mayCheck;
  BOOL onSchedule;
  BOOL onItsOwn;
  BOOL unattended;
}
- (BOOL)startReturningError:(NSError**)error;
- (void)checkQuietly;
- (BOOL)mayCheckNow;
- (BOOL)checksOnSchedule;
- (void)setChecksOnSchedule:(BOOL)on;
- (BOOL)fetchesOnItsOwn;
- (void)setFetchesOnItsOwn:(BOOL)on;
- (BOOL)permitsUnattendedUpdates;
@end

@interface FakeHostController : NSObject {
 @public
  FakeHostUpdater* updater;
  id<FakeHostUpdaterDelegate> delegate;  // not retained
}
- (id)initStartingUpdater:(BOOL)starts updaterDelegate:(id)updaterDelegate driverDelegate:(id)driverDelegate;
- (FakeHostUpdater*)hostUpdater;
- (void)checkShowingInterface:(id)sender;

// What the framework itself does: delivers a callback, when the delegate
// answers to it. "unanswered" when it does not.
- (std::string)deliverFoundUpdate:(id)update;
- (std::string)deliverWillInstallOnQuit:(id)update installNow:(void (^)(void))installNow;
- (std::string)deliverAbortedWithError:(NSError*)error;
@end

struct FakeHostFramework {
  // What the next controller's initializer and updater start do.
  bool initFails = false;
  bool startFails = false;
  std::string startFailure;

  // In order: "init:<starts 0|1> driver:<nil|set>", "start", "checkQuietly",
  // "checkShowingInterface:<sender title or nil>", "setChecksOnSchedule:<0|1>",
  // "setFetchesOnItsOwn:<0|1>".
  std::vector<std::string> calls;
  FakeHostController* controller = nil;  // the last one created, not retained
};

FakeHostFramework& fakeHostFramework();
