#include "fake_framework.h"
#include "fake_calls.h"

FakeFramework& fakeFramework() {
  static FakeFramework framework;
  return framework;
}

static void record(std::string call) { fakeFramework().calls.push_back(std::move(call)); }

@implementation FakeUpdater

- (BOOL)canCheckForUpdates {
  return canCheck;
}
- (BOOL)automaticallyChecksForUpdates {
  return automaticChecks;
}
- (void)setAutomaticallyChecksForUpdates:(BOOL)on {
  automaticChecks = recordSetter(fakeFramework().calls, "setAutomaticallyChecksForUpdates:", on);
}
- (BOOL)automaticallyDownloadsUpdates {
  return automaticDownloads;
}
- (void)setAutomaticallyDownloadsUpdates:(BOOL)on {
  automaticDownloads = recordSetter(fakeFramework().calls, "setAutomaticallyDownloadsUpdates:", on);
}
- (BOOL)allowsAutomaticUpdates {
  return allowsAutomatic;
}
- (void)checkForUpdatesInBackground {
  record("checkForUpdatesInBackground");
}

@end

@implementation FakeController

- (id)init {
  if ((self = [super init]) != nil) fakeUpdater = [[FakeUpdater alloc] init];
  return self;
}

- (void)dealloc {
  [fakeUpdater release];
  [super dealloc];
}

- (id<KorvelFrameworkUpdater>)updater {
  return fakeUpdater;
}

- (BOOL)startUpdater:(NSError**)error {
  record("startUpdater");
  FakeFramework& framework = fakeFramework();
  if (!framework.failStart) return YES;
  if (error != NULL) {
    NSString* description = [NSString stringWithUTF8String:framework.failureDescription.c_str()];
    NSDictionary* info = [NSDictionary dictionaryWithObject:description forKey:NSLocalizedDescriptionKey];
    *error = [NSError errorWithDomain:@"FakeFramework" code:7 userInfo:info];
  }
  return NO;
}

- (void)checkForUpdates:(id)sender {
  NSString* title = [sender respondsToSelector:@selector(title)] ? [sender title] : @"nil";
  record(std::string("checkForUpdates:") + [title UTF8String]);
}

@end

// The supplier class the runtime binding looks up; its name is the library's
// build setting.
@interface KORVEL_UPDATER_FRAMEWORK_CLASS_NAME : NSObject <KorvelFrameworkSupplier>
@end

@implementation KORVEL_UPDATER_FRAMEWORK_CLASS_NAME

+ (id<KorvelFrameworkController>)controllerWithUpdaterDelegate:(id<KorvelUpdaterDelegate>)delegate {
  record("create");
  FakeFramework& framework = fakeFramework();
  framework.delegate = delegate;
  framework.controller = [[[FakeController alloc] init] autorelease];
  return framework.controller;
}

@end
