// The host binding (framework_binding_host.mm), built into this host and bound
// by its names header to the fake in fake_host_framework.h: every role it
// sends to the framework, and every callback the framework sends back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host_framework.h"
#include "framework_binding.h"

// The bridge's side of the delegate callbacks: records them.
@interface BindingDelegateRecorder : NSObject <KorvelUpdaterDelegate> {
 @public
  std::vector<std::string> events;
  BOOL installAnswer;
  KorvelInstallNowHandler handler;  // the last one offered, copied
}
@end

@implementation BindingDelegateRecorder

- (void)dealloc {
  if (handler != nil) Block_release(handler);
  [super dealloc];
}

- (void)updaterDidFindValidUpdate:(id)update {
  events.push_back(std::string("found:") + [[update description] UTF8String]);
}

- (BOOL)updaterWillInstallUpdateOnQuit:(id)update installNowHandler:(KorvelInstallNowHandler)installNow {
  events.push_back(std::string("willInstall:") + [[update description] UTF8String]);
  if (handler != nil) Block_release(handler);
  handler = nil;
  if (installNow != nil) handler = Block_copy(installNow);
  return installAnswer;
}

- (void)updaterDidAbortWithError:(NSError*)error {
  events.push_back(std::string("aborted:") + [[error localizedDescription] UTF8String]);
}

@end

namespace {

using Calls = std::vector<std::string>;

// A controller made through the binding, released at the end of the scope.
struct BoundController {
  BindingDelegateRecorder* recorder = [[BindingDelegateRecorder alloc] init];
  NSError* error = nil;
  id<KorvelFrameworkController> controller = nil;

  BoundController() {
    fakeHostFramework().calls.clear();
    controller = KorvelCreateFrameworkController(recorder, &error);
  }
  ~BoundController() {
    [(id)controller release];
    [recorder release];
  }
  FakeHostController* fake() const { return fakeHostFramework().controller; }
};

TEST(HostBinding, CreatesTheControllerUnstartedWithABridgeAsItsDelegate) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  EXPECT_EQ(bound.error, nil);
  EXPECT_EQ(fakeHostFramework().calls, (Calls{"init:0 driver:nil"}));
  ASSERT_NE(bound.fake(), nil);
  id delegate = bound.fake()->delegate;
  ASSERT_NE(delegate, nil);
  EXPECT_NE(delegate, (id)bound.recorder);
  EXPECT_TRUE([delegate conformsToProtocol:objc_getProtocol("FakeHostUpdaterDelegate")]);
  // The binding wraps the framework's updater, and does not start it.
  EXPECT_NE([bound.controller updater], nil);
}

TEST(HostBinding, StartAnswersWhatTheUpdatersStartAnswers) {
  struct Case {
    bool fails;
    BOOL started;
    std::string description;
  };
  const Case cases[] = {{false, YES, "<none>"}, {true, NO, "The feed is down."}};
  for (const Case& c : cases) {
    BoundController bound;
    ASSERT_NE(bound.controller, nil);
    fakeHostFramework().startFails = c.fails;
    fakeHostFramework().startFailure = c.description;
    NSError* error = nil;
    EXPECT_EQ([bound.controller startUpdater:&error], c.started);
    EXPECT_EQ(error == nil ? std::string("<none>") : std::string([[error localizedDescription] UTF8String]),
              c.description);
    EXPECT_EQ(fakeHostFramework().calls, (Calls{"init:0 driver:nil", "start"}));
    fakeHostFramework().startFails = false;
  }
}

TEST(HostBinding, FlagsReadAndWriteTheUpdatersSettings) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  FakeHostUpdater* fake = bound.fake()->updater;
  id<KorvelFrameworkUpdater> updater = [bound.controller updater];
  // Each flag on alone, so a role bound to the wrong selector shows.
  const struct {
    BOOL mayCheck, onSchedule, onItsOwn, unattended;
  } cases[] = {{YES, NO, NO, NO}, {NO, YES, NO, NO}, {NO, NO, YES, NO}, {NO, NO, NO, YES}};
  for (const auto& c : cases) {
    fake->mayCheck = c.mayCheck;
    fake->onSchedule = c.onSchedule;
    fake->onItsOwn = c.onItsOwn;
    fake->unattended = c.unattended;
    EXPECT_EQ([updater canCheckForUpdates], c.mayCheck);
    EXPECT_EQ([updater automaticallyChecksForUpdates], c.onSchedule);
    EXPECT_EQ([updater automaticallyDownloadsUpdates], c.onItsOwn);
    EXPECT_EQ([updater allowsAutomaticUpdates], c.unattended);
  }
  fakeHostFramework().calls.clear();
  [updater setAutomaticallyChecksForUpdates:YES];
  [updater setAutomaticallyDownloadsUpdates:YES];
  [updater setAutomaticallyChecksForUpdates:NO];
  [updater setAutomaticallyDownloadsUpdates:NO];
  EXPECT_EQ(fakeHostFramework().calls, (Calls{"setChecksOnSchedule:1", "setFetchesOnItsOwn:1", "setChecksOnSchedule:0",
                                              "setFetchesOnItsOwn:0"}));
}

TEST(HostBinding, ChecksReachTheFramework) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  NSMenuItem* item = [[[NSMenuItem alloc] initWithTitle:@"Check" action:NULL keyEquivalent:@""] autorelease];
  fakeHostFramework().calls.clear();
  [bound.controller checkForUpdates:item];
  [bound.controller checkForUpdates:nil];
  [[bound.controller updater] checkForUpdatesInBackground];
  EXPECT_EQ(fakeHostFramework().calls,
            (Calls{"checkShowingInterface:Check", "checkShowingInterface:nil", "checkQuietly"}));
}

TEST(HostBinding, FrameworkCallbacksReachTheBridgesDelegate) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  // The framework holds its delegate unretained: the binding must keep it,
  // past every autorelease pool of the start.
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [pool drain];
  FakeHostController* fake = bound.fake();

  EXPECT_EQ([fake deliverFoundUpdate:@"1.2"], "delivered");
  int runs = 0;
  int* counter = &runs;
  void (^installNow)(void) = ^{
    ++*counter;
  };
  bound.recorder->installAnswer = YES;
  EXPECT_EQ([fake deliverWillInstallOnQuit:@"1.2" installNow:installNow], "YES");
  bound.recorder->installAnswer = NO;
  EXPECT_EQ([fake deliverWillInstallOnQuit:@"1.3" installNow:installNow], "NO");
  NSDictionary* info = [NSDictionary dictionaryWithObject:@"The signature is not valid." forKey:NSLocalizedDescriptionKey];
  EXPECT_EQ([fake deliverAbortedWithError:[NSError errorWithDomain:@"FakeHostFramework" code:5 userInfo:info]],
            "delivered");

  EXPECT_EQ(bound.recorder->events,
            (Calls{"found:1.2", "willInstall:1.2", "willInstall:1.3", "aborted:The signature is not valid."}));
  ASSERT_NE(bound.recorder->handler, nil);
  bound.recorder->handler();
  EXPECT_EQ(runs, 1);
}

TEST(HostBinding, AControllerThatCannotBeMadeIsAnError) {
  fakeHostFramework().initFails = true;
  BoundController bound;
  fakeHostFramework().initFails = false;
  EXPECT_EQ(bound.controller, nil);
  ASSERT_NE(bound.error, nil);
  EXPECT_STREQ([[bound.error localizedDescription] UTF8String], "The update framework's controller could not be created");
  EXPECT_EQ(fakeHostFramework().calls, (Calls{"init:0 driver:nil"}));
}

}  // namespace
