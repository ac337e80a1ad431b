#include "fake_host_framework.h"

FakeHostFramework& fakeHostFramework() {
  static FakeHostFramework framework;
  return framework;
}

static void record(std::string call) { fakeHostFramework().calls.push_back(std::move(call)); }

@implementation FakeHostUpdater

- (BOOL)startReturningError:(NSError**)error {
  record("start");
  FakeHostFramework& framework = fakeHostFramework();
  if (!framework.startFails) return YES;
  if (error != NULL) {
    NSString* description = [NSString stringWithUTF8String:framework.startFailure.c_str()];
    NSDictionary* info = [NSDictionary dictionaryWithObject:description forKey:NSLocalizedDescriptionKey];
    *error = [NSError errorWithDomain:@"FakeHostFramework" code:4 userInfo:info];
  }
  return NO;
}
- (void)checkQuietly {
  record("checkQuietly");
}
- (BOOL)mayCheckNow {
  return mayCheck;
}
- (BOOL)checksOnSchedule {
  return onSchedule;
}
- (void)setChecksOnSchedule:(BOOL)on {
  record(std::string("setChecksOnSchedule:") + (on ? "1" : "0"));
  onSchedule = on;
}
- (BOOL)fetchesOnItsOwn {
  return onItsOwn;
}
- (void)setFetchesOnItsOwn:(BOOL)on {
  record(std::string("setFetchesOnItsOwn:") + (on ? "1" : "0"));
  onItsOwn = on;
}
- (BOOL)permitsUnattendedUpdates {
  return unattended;
}

@end

@implementation FakeHostController

- (id)initStartingUpdater:(BOOL)starts updaterDelegate:(id)updaterDelegate driverDelegate:(id)driverDelegate {
  record(std::string("init:") + (starts ? "1" : "0") + " driver:" + (driverDelegate == nil ? "nil" : "set"));
  if (fakeHostFramework().initFails) {
    [self release];
    return nil;
  }
  if ((self = [super init]) != nil) {
    updater = [[FakeHostUpdater alloc] init];
    delegate = updaterDelegate;
    fakeHostFramework().controller = self;
  }
  return self;
}

- (void)dealloc {
  if (fakeHostFramework().controller == self) fakeHostFramework().controller = nil;
  [updater release];
  [super dealloc];
}

- (FakeHostUpdater*)hostUpdater {
  return updater;
}

- (void)checkShowingInterface:(id)sender {
  NSString* title = [sender respondsToSelector:@selector(title)] ? [sender title] : @"nil";
  record(std::string("checkShowingInterface:") + [title UTF8String]);
}

- (std::string)deliverFoundUpdate:(id)update {
  if (![delegate respondsToSelector:@selector(hostUpdater:foundUpdate:)]) return "unanswered";
  [delegate hostUpdater:updater foundUpdate:update];
  return "delivered";
}

- (std::string)deliverWillInstallOnQuit:(id)update installNow:(void (^)(void))installNow {
  if (![delegate respondsToSelector:@selector(hostUpdater:willInstallOnQuit:installingNowWith:)]) return "unanswered";
  return [delegate hostUpdater:updater willInstallOnQuit:update installingNowWith:installNow] ? "YES" : "NO";
}

- (std::string)deliverAbortedWithError:(NSError*)error {
  if (![delegate respondsToSelector:@selector(hostUpdater:abortedWithError:)]) return "unanswered";
  [delegate hostUpdater:updater abortedWithError:error];
  return "delivered";
}

@end

// The GNU runtime knows a protocol only once a loaded class adopts it; a
// framework's own classes adopt its delegate protocol, and so does this one.
@interface FakeHostSilentDelegate : NSObject <FakeHostUpdaterDelegate>
@end

@implementation FakeHostSilentDelegate
@end
