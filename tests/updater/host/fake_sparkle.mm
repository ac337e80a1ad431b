#include "fake_sparkle.h"
#include "fake_calls.h"

extern "C" __attribute__((visibility("default"))) FakeSparkle* korvelFakeSparkle(void) {
  static FakeSparkle framework;
  return &framework;
}

static FakeSparkle& state() { return *korvelFakeSparkle(); }

static void record(std::string call) { state().calls.push_back(std::move(call)); }

@implementation SPUUpdater

- (BOOL)startUpdater:(NSError**)error {
  record("start");
  if (!state().startFails) return YES;
  if (error != NULL) {
    NSString* description = [NSString stringWithUTF8String:state().startFailure.c_str()];
    NSDictionary* info = [NSDictionary dictionaryWithObject:description forKey:NSLocalizedDescriptionKey];
    *error = [NSError errorWithDomain:@"SUSparkleErrorDomain" code:4 userInfo:info];
  }
  return NO;
}
- (void)checkForUpdatesInBackground {
  record("checkForUpdatesInBackground");
}
- (BOOL)canCheckForUpdates {
  return canCheck;
}
- (BOOL)automaticallyChecksForUpdates {
  return automaticChecks;
}
- (void)setAutomaticallyChecksForUpdates:(BOOL)on {
  automaticChecks = recordSetter(state().calls, "setAutomaticallyChecksForUpdates:", on);
}
- (BOOL)automaticallyDownloadsUpdates {
  return automaticDownloads;
}
- (void)setAutomaticallyDownloadsUpdates:(BOOL)on {
  automaticDownloads = recordSetter(state().calls, "setAutomaticallyDownloadsUpdates:", on);
}

@end

@implementation SPUUpdaterSettings

- (id)initWithHostBundle:(NSBundle*)bundle {
  record("settings:" + std::string([[bundle bundlePath] UTF8String]));
  switch (state().settings) {
    case FakeSettings::answering:
      return [super init];
    case FakeSettings::withoutTheSelector:
      [self release];
      return (id)[[NSObject alloc] init];
    case FakeSettings::none:
      break;
  }
  [self release];
  return nil;
}

- (BOOL)allowsAutomaticUpdates {
  return state().allowsAutomaticUpdates;
}

@end

@implementation SPUStandardUpdaterController

- (id)initWithStartingUpdater:(BOOL)starts updaterDelegate:(id)updaterDelegate userDriverDelegate:(id)driverDelegate {
  record(std::string("init:") + (starts ? "1" : "0") + " driver:" + (driverDelegate == nil ? "nil" : "set"));
  if (state().initFails) {
    [self release];
    return nil;
  }
  if ((self = [super init]) != nil) {
    updater = [[SPUUpdater alloc] init];
    delegate = updaterDelegate;
    state().controller = self;
  }
  return self;
}

- (void)dealloc {
  if (state().controller == self) state().controller = nil;
  [updater release];
  [super dealloc];
}

- (SPUUpdater*)updater {
  return updater;
}

- (void)checkForUpdates:(id)sender {
  NSString* title = [sender respondsToSelector:@selector(title)] ? [sender title] : @"nil";
  record(std::string("checkForUpdates:") + [title UTF8String]);
}

- (std::string)deliverFoundUpdate:(id)update {
  if (![delegate respondsToSelector:@selector(updater:didFindValidUpdate:)]) return "unanswered";
  [delegate updater:updater didFindValidUpdate:update];
  return "delivered";
}

- (std::string)deliverWillInstallOnQuit:(id)update installNow:(void (^)(void))installNow {
  if (![delegate respondsToSelector:@selector(updater:willInstallUpdateOnQuit:immediateInstallationBlock:)]) {
    return "unanswered";
  }
  return [delegate updater:updater willInstallUpdateOnQuit:update immediateInstallationBlock:installNow] ? "YES" : "NO";
}

- (std::string)deliverAbortedWithError:(NSError*)error {
  if (![delegate respondsToSelector:@selector(updater:didAbortWithError:)]) return "unanswered";
  [delegate updater:updater didAbortWithError:error];
  return "delivered";
}

- (std::string)deliverFinishedCycle:(SPUUpdateCheck)updateCheck error:(NSError*)error {
  if (![delegate respondsToSelector:@selector(updater:didFinishUpdateCycleForUpdateCheck:error:)]) return "unanswered";
  [delegate updater:updater didFinishUpdateCycleForUpdateCheck:updateCheck error:error];
  return "delivered";
}

- (std::string)runCycleInWindow:(SPUUpdateCheck)updateCheck
                         update:(id)update
                     whileShown:(void (^)(void))whileShown
                         choice:(FakeUserChoice)choice {
  std::string delivered = [self deliverFoundUpdate:update];
  whileShown();
  static const char* const names[] = {"dismiss", "skip", "postpone", "install"};
  record(std::string("window:") + names[static_cast<int>(choice)]);
  return delivered + " " + [self deliverFinishedCycle:updateCheck error:nil];
}

@end

// The GNU runtime knows a protocol only once a loaded class adopts it; the
// framework's own classes adopt its delegate protocol, and so does this one.
@interface FakeSparkleSilentDelegate : NSObject <SPUUpdaterDelegate>
@end

@implementation FakeSparkleSilentDelegate
@end
