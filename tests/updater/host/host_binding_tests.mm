// The host binding (framework_binding_host.mm) with the names header the
// library ships, built into this test against the real-named fake in
// fake_sparkle.h: every role it sends to the framework, and every callback the
// framework sends back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sparkle.h"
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

- (void)updaterDidFinishUpdateCycleWithError:(NSError*)error {
  events.push_back(std::string("finished:") + (error == nil ? "nil" : [[error localizedDescription] UTF8String]));
}

@end

namespace {

using Calls = std::vector<std::string>;

FakeSparkle& fakeSparkle() { return *korvelFakeSparkle(); }

// A controller made through the binding, released at the end of the scope.
struct BoundController {
  BindingDelegateRecorder* recorder = [[BindingDelegateRecorder alloc] init];
  NSError* error = nil;
  id<KorvelFrameworkController> controller = nil;

  BoundController() {
    fakeSparkle().calls.clear();
    controller = KorvelCreateFrameworkController(recorder, &error);
  }
  ~BoundController() {
    [(id)controller release];
    [recorder release];
  }
  SPUStandardUpdaterController* fake() const { return fakeSparkle().controller; }
};

TEST(HostBinding, CreatesTheControllerUnstartedWithABridgeAsItsDelegate) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  EXPECT_EQ(bound.error, nil);
  EXPECT_EQ(fakeSparkle().calls, (Calls{"init:0 driver:nil"}));
  ASSERT_NE(bound.fake(), nil);
  id delegate = bound.fake()->delegate;
  ASSERT_NE(delegate, nil);
  EXPECT_NE(delegate, (id)bound.recorder);
  EXPECT_TRUE([delegate conformsToProtocol:objc_getProtocol("SPUUpdaterDelegate")]);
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
    fakeSparkle().startFails = c.fails;
    fakeSparkle().startFailure = c.description;
    NSError* error = nil;
    EXPECT_EQ([bound.controller startUpdater:&error], c.started);
    EXPECT_EQ(error == nil ? std::string("<none>") : std::string([[error localizedDescription] UTF8String]),
              c.description);
    EXPECT_EQ(fakeSparkle().calls, (Calls{"init:0 driver:nil", "start"}));
    fakeSparkle().startFails = false;
  }
}

TEST(HostBinding, FlagsReadAndWriteTheUpdatersSettings) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  SPUUpdater* fake = bound.fake()->updater;
  id<KorvelFrameworkUpdater> updater = [bound.controller updater];
  // Each flag on alone, so a role bound to the wrong selector shows. The
  // updater has no allowsAutomaticUpdates: the settings answer it.
  const struct {
    BOOL canCheck, automaticChecks, automaticDownloads, allowsAutomatic;
  } cases[] = {{YES, NO, NO, NO}, {NO, YES, NO, NO}, {NO, NO, YES, NO}, {NO, NO, NO, YES}};
  for (const auto& c : cases) {
    fake->canCheck = c.canCheck;
    fake->automaticChecks = c.automaticChecks;
    fake->automaticDownloads = c.automaticDownloads;
    fakeSparkle().allowsAutomaticUpdates = c.allowsAutomatic;
    EXPECT_EQ([updater canCheckForUpdates], c.canCheck);
    EXPECT_EQ([updater automaticallyChecksForUpdates], c.automaticChecks);
    EXPECT_EQ([updater automaticallyDownloadsUpdates], c.automaticDownloads);
    EXPECT_EQ([updater allowsAutomaticUpdates], c.allowsAutomatic);
  }
  fakeSparkle().allowsAutomaticUpdates = NO;
  fakeSparkle().calls.clear();
  [updater setAutomaticallyChecksForUpdates:YES];
  [updater setAutomaticallyDownloadsUpdates:YES];
  [updater setAutomaticallyChecksForUpdates:NO];
  [updater setAutomaticallyDownloadsUpdates:NO];
  EXPECT_EQ(fakeSparkle().calls,
            (Calls{"setAutomaticallyChecksForUpdates:1", "setAutomaticallyDownloadsUpdates:1",
                   "setAutomaticallyChecksForUpdates:0", "setAutomaticallyDownloadsUpdates:0"}));
}

TEST(HostBinding, ChecksReachTheFramework) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  NSMenuItem* item = [[[NSMenuItem alloc] initWithTitle:@"Check" action:NULL keyEquivalent:@""] autorelease];
  fakeSparkle().calls.clear();
  [bound.controller checkForUpdates:item];
  [bound.controller checkForUpdates:nil];
  [[bound.controller updater] checkForUpdatesInBackground];
  EXPECT_EQ(fakeSparkle().calls,
            (Calls{"checkForUpdates:Check", "checkForUpdates:nil", "checkForUpdatesInBackground"}));
}

TEST(HostBinding, FrameworkCallbacksReachTheBridgesDelegate) {
  BoundController bound;
  ASSERT_NE(bound.controller, nil);
  // The framework holds its delegate unretained: the binding must keep it,
  // past every autorelease pool of the start.
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [pool drain];
  SPUStandardUpdaterController* fake = bound.fake();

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
  NSError* error = [NSError errorWithDomain:@"SUSparkleErrorDomain" code:3001 userInfo:info];
  EXPECT_EQ([fake deliverAbortedWithError:error], "delivered");
  // The kind of check sits between the updater and the error: the error
  // arrives whichever kind it is.
  EXPECT_EQ([fake deliverFinishedCycle:1 error:error], "delivered");
  EXPECT_EQ([fake deliverFinishedCycle:0 error:nil], "delivered");
  EXPECT_EQ([fake deliverFinishedCycle:2 error:nil], "delivered");

  EXPECT_EQ(bound.recorder->events,
            (Calls{"found:1.2", "willInstall:1.2", "willInstall:1.3", "aborted:The signature is not valid.",
                   "finished:The signature is not valid.", "finished:nil", "finished:nil"}));
  ASSERT_NE(bound.recorder->handler, nil);
  bound.recorder->handler();
  EXPECT_EQ(runs, 1);
}

TEST(HostBinding, AControllerThatCannotBeMadeIsAnError) {
  fakeSparkle().initFails = true;
  BoundController bound;
  fakeSparkle().initFails = false;
  EXPECT_EQ(bound.controller, nil);
  ASSERT_NE(bound.error, nil);
  EXPECT_STREQ([[bound.error localizedDescription] UTF8String], "The update framework's controller could not be created");
  EXPECT_EQ(fakeSparkle().calls, (Calls{"init:0 driver:nil"}));
}

}  // namespace
