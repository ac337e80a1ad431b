// The scenarios' tests. Each suite runs in its own process (see host_main.mm),
// after the environment has started the library twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_watcher.h"
#include "fake_framework.h"
#include "fake_sparkle.h"
#include "host.h"
#include "test_delegates.h"

namespace {

const std::string checkTitle = "Check for Updates\xE2\x80\xA6";
const std::string checksTitle = "Automatically Check for Updates";
const std::string installationTitle = "Install Updates Automatically on Quit";
const std::string restartTitle = "Restart to Update";

const std::vector<std::string> notConfiguredTexts = {
    "Updates are not configured yet",
    "This build has no published update feed. Install a newer shared build manually for now."};
const std::vector<std::string> quitRefusedTexts = {
    "Workspace could not be saved",
    "Quit was cancelled to preserve your draft. Check available disk space and try again."};

// The library's KorvelUpdater, found as the target of its first menu item.
id sharedObject() {
  static id shared = nil;
  if (shared == nil) {
    NSMenu* menu = applicationMenu();
    for (NSInteger i = 0; i < [menu numberOfItems] && shared == nil; ++i) {
      id target = [[menu itemAtIndex:i] target];
      if ([target isKindOfClass:NSClassFromString(@"KorvelUpdater")]) shared = target;
    }
  }
  return shared;
}

std::string utf8(NSString* text) { return text == nil ? std::string("<nil>") : std::string([text UTF8String]); }

// One line per application-menu item: its title (or "---" for a separator),
// its action, and whether the library's shared object is its target.
std::vector<std::string> menuLines() {
  std::vector<std::string> lines;
  NSMenu* menu = applicationMenu();
  for (NSInteger i = 0; i < [menu numberOfItems]; ++i) {
    NSMenuItem* item = (NSMenuItem*)[menu itemAtIndex:i];
    if ([item isSeparatorItem]) {
      lines.push_back("---");
      continue;
    }
    std::string line = utf8([item title]);
    if ([item action] != NULL) line += " " + utf8(NSStringFromSelector([item action]));
    if ([item target] != nil && [item target] == sharedObject()) line += " @updater";
    if ([[item keyEquivalent] length] != 0) line += " key";
    lines.push_back(line);
  }
  return lines;
}

NSMenuItem* itemTitled(const std::string& title) {
  return (NSMenuItem*)[applicationMenu() itemWithTitle:[NSString stringWithUTF8String:title.c_str()]];
}

struct ItemState {
  bool enabled;
  bool checked;
  bool hidden;
  bool operator==(const ItemState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ItemState& s) {
  return out << "{enabled " << s.enabled << ", checked " << s.checked << ", hidden " << s.hidden << "}";
}

// Validates the application menu as AppKit does before showing it.
ItemState validated(const std::string& title) {
  NSMenuItem* item = itemTitled(title);
  [[item menu] update];
  return {[item isEnabled] == YES, [item state] == NSControlStateValueOn, [item isHidden] == YES};
}

// Chooses an item as the user does, after validation.
void choose(const std::string& title) {
  NSMenuItem* item = itemTitled(title);
  NSMenu* menu = [item menu];
  [menu update];
  [menu performActionForItemAtIndex:[menu indexOfItem:item]];
}

std::vector<std::vector<std::string>> alertTexts() {
  std::vector<std::vector<std::string>> texts;
  for (const ShownAlert& alert : takeShownAlerts()) texts.push_back(alert.texts);
  return texts;
}

FakeUpdater* fakeUpdater() { return fakeFramework().controller->fakeUpdater; }

void setFlags(bool canCheck, bool automaticChecks, bool automaticDownloads, bool allowsAutomatic) {
  FakeUpdater* updater = fakeUpdater();
  updater->canCheck = canCheck;
  updater->automaticChecks = automaticChecks;
  updater->automaticDownloads = automaticDownloads;
  updater->allowsAutomatic = allowsAutomatic;
}

// Offers an install-now handler the way the framework does: a block made on
// this stack frame, gone once the call returns, so the library must copy it.
int* installRuns = nullptr;
BOOL offerInstallOnQuit() {
  int* runs = installRuns;
  KorvelInstallNowHandler handler = ^{
    ++*runs;
  };
  return [fakeFramework().delegate updaterWillInstallUpdateOnQuit:nil installNowHandler:handler];
}

NSError* errorWithDescription(NSString* description) {
  NSDictionary* info = [NSDictionary dictionaryWithObject:description forKey:NSLocalizedDescriptionKey];
  return [NSError errorWithDomain:@"FakeFramework" code:3 userInfo:info];
}

struct QuitCase {
  const char* name;
  NSApplicationTerminateReply delegateAnswer;
  unsigned char hostAnswer;  // the byte the host's callback returns
  NSApplicationTerminateReply expected;
  int hostCalls;
  std::vector<std::vector<std::string>> alerts;
};

// Runs the decision table through `delegate`'s applicationShouldTerminate:.
void checkQuitTable(id delegate, const std::vector<QuitCase>& cases) {
  for (const QuitCase& c : cases) {
    delegateReply = c.delegateAnswer;
    hostCallbacks().answer = c.hostAnswer;
    hostCallbacks().hostCalls = 0;
    takeShownAlerts();
    EXPECT_EQ(askDelegateToTerminate(delegate), c.expected) << c.name;
    EXPECT_EQ(hostCallbacks().hostCalls, c.hostCalls) << c.name;
    EXPECT_EQ(alertTexts(), c.alerts) << c.name;
  }
  EXPECT_EQ(hostCallbacks().secondCalls, 0) << "the second start's callback was kept";
}

// ---- configured bundle, the updater starts; application menu of three items

TEST(Configured, StartsOnceOnTheMainQueue) {
  EXPECT_EQ(startObservation().statusBeforeMainQueueRan, "starting");
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ(status(), "idle");
  // Created without starting, then started: once, though started twice.
  EXPECT_EQ(fakeFramework().calls, (std::vector<std::string>{"create", "startUpdater"}));
  // The framework's updater delegate is the object behind the menu items.
  EXPECT_EQ((id)fakeFramework().delegate, sharedObject());
  EXPECT_NE(sharedObject(), nil);
}

TEST(Configured, ItemsFollowTheFirstTwoItems) {
  EXPECT_EQ(menuLines(), (std::vector<std::string>{
                             "Host item 0",
                             "---",
                             checkTitle + " check: @updater",
                             checksTitle + " toggleChecks: @updater",
                             installationTitle + " toggleInstallation: @updater",
                             restartTitle + " restart: @updater",
                             "---",
                             "Host item 2",
                         }));
  EXPECT_TRUE([itemTitled(restartTitle) isHidden]);
  EXPECT_FALSE([itemTitled(checkTitle) isHidden]);
}

TEST(Configured, ValidationFollowsTheUpdaterFlags) {
  struct Case {
    const char* name;
    bool canCheck, automaticChecks, automaticDownloads, allowsAutomatic;
    ItemState check, checks, installation;
  };
  const Case cases[] = {
      {"all on", true, true, true, true, {true, false, false}, {true, true, false}, {true, true, false}},
      {"all off", false, false, false, false, {false, false, false}, {true, false, false}, {false, false, false}},
      {"automatic updates not allowed", true, false, true, false, {true, false, false}, {true, false, false},
       {false, true, false}},
      {"allowed, downloads off", true, true, false, true, {true, false, false}, {true, true, false},
       {true, false, false}},
  };
  for (const Case& c : cases) {
    setFlags(c.canCheck, c.automaticChecks, c.automaticDownloads, c.allowsAutomatic);
    EXPECT_EQ(validated(checkTitle), c.check) << c.name;
    EXPECT_EQ(validated(checksTitle), c.checks) << c.name;
    EXPECT_EQ(validated(installationTitle), c.installation) << c.name;
  }
}

TEST(Configured, TogglesFlipTheUpdaterSettings) {
  setFlags(true, true, false, true);
  fakeFramework().calls.clear();
  EXPECT_TRUE(validated(checksTitle).checked);
  choose(checksTitle);
  EXPECT_FALSE(fakeUpdater()->automaticChecks);
  EXPECT_FALSE(validated(checksTitle).checked);
  choose(checksTitle);
  EXPECT_TRUE(validated(checksTitle).checked);

  EXPECT_FALSE(validated(installationTitle).checked);
  choose(installationTitle);
  EXPECT_TRUE(fakeUpdater()->automaticDownloads);
  EXPECT_TRUE(validated(installationTitle).checked);
  EXPECT_EQ(fakeFramework().calls,
            (std::vector<std::string>{"setAutomaticallyChecksForUpdates:0", "setAutomaticallyChecksForUpdates:1",
                                      "setAutomaticallyDownloadsUpdates:1"}));
}

TEST(Configured, ChecksGoToTheFramework) {
  setFlags(true, false, false, false);
  fakeFramework().calls.clear();
  takeShownAlerts();
  choose(checkTitle);
  exports().checkBackground();
  EXPECT_EQ(fakeFramework().calls,
            (std::vector<std::string>{"checkForUpdates:" + checkTitle, "checkForUpdatesInBackground"}));
  EXPECT_TRUE(alertTexts().empty());
}

TEST(Configured, StatusFollowsTheUpdateCycle) {
  int runs = 0;
  installRuns = &runs;
  setFlags(true, false, false, false);

  // Nothing to install yet: restarting does nothing and the item stays hidden and disabled.
  exports().restart();
  EXPECT_EQ(validated(restartTitle), (ItemState{false, false, true}));
  EXPECT_EQ(status(), "idle");

  [fakeFramework().delegate updaterDidFindValidUpdate:nil];
  EXPECT_EQ(status(), "downloading");
  EXPECT_EQ(validated(restartTitle), (ItemState{false, false, true}));

  EXPECT_TRUE(offerInstallOnQuit());
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(validated(restartTitle), (ItemState{true, false, false}));
  EXPECT_EQ(runs, 0);
  exports().restart();
  EXPECT_EQ(runs, 1);
  choose(restartTitle);
  EXPECT_EQ(runs, 2);

  // An aborted cycle reports its error; the handler stays and still installs.
  [fakeFramework().delegate updaterDidAbortWithError:errorWithDescription(@"The signature is not valid.")];
  EXPECT_EQ(status(), "error: The signature is not valid.");
  EXPECT_EQ(validated(restartTitle), (ItemState{true, false, false}));
  exports().restart();
  EXPECT_EQ(runs, 3);
}

TEST(Configured, QuitAsksTheHostOnlyWhenTheDelegateAgrees) {
  id delegate = [NSApp delegate];
  checkQuitTable(delegate, {
                               {"cancel passes through", NSTerminateCancel, false, NSTerminateCancel, 0, {}},
                               {"later passes through", NSTerminateLater, false, NSTerminateLater, 0, {}},
                               {"host saved", NSTerminateNow, true, NSTerminateNow, 1, {}},
                               {"host failed to save", NSTerminateNow, false, NSTerminateCancel, 1, {quitRefusedTexts}},
                               {"a later quit asks again", NSTerminateNow, true, NSTerminateNow, 1, {}},
                           });
}

// ---- configured bundle, the updater fails to start; started from another
// thread; application menu of one item; the delegate inherits the method

TEST(StartFails, StatusCarriesTheStartError) {
  EXPECT_EQ(startObservation().statusBeforeMainQueueRan, "starting");
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ(status(), "error: The update feed could not be reached.");
  EXPECT_EQ(fakeFramework().calls, (std::vector<std::string>{"create", "startUpdater"}));
}

TEST(StartFails, ControllerStaysForLaterChecks) {
  fakeFramework().calls.clear();
  fakeFramework().controller->fakeUpdater->canCheck = YES;
  exports().checkBackground();
  choose(checkTitle);
  EXPECT_EQ(fakeFramework().calls,
            (std::vector<std::string>{"checkForUpdatesInBackground", "checkForUpdates:" + checkTitle}));
  EXPECT_EQ(status(), "error: The update feed could not be reached.");
}

TEST(StartFails, ItemsFollowTheOnlyItem) {
  EXPECT_EQ(menuLines(), (std::vector<std::string>{
                             "Host item 0",
                             checkTitle + " check: @updater",
                             checksTitle + " toggleChecks: @updater",
                             installationTitle + " toggleInstallation: @updater",
                             restartTitle + " restart: @updater",
                             "---",
                         }));
}

TEST(StartFails, GuardSitsOnTheInheritedMethod) {
  SEL selector = @selector(applicationShouldTerminate:);
  IMP now = method_getImplementation(class_getInstanceMethod([BaseDelegate class], selector));
  EXPECT_NE(now, baseTerminateBeforeStart);
  // The subclass still has no method of its own: the superclass's was replaced.
  unsigned int count = 0;
  Method* methods = class_copyMethodList([InheritingDelegate class], &count);
  for (unsigned int i = 0; i < count; ++i) EXPECT_FALSE(sel_isEqual(method_getName(methods[i]), selector));
  free(methods);

  checkQuitTable([NSApp delegate], {
                                       {"later passes through", NSTerminateLater, false, NSTerminateLater, 0, {}},
                                       {"host failed to save", NSTerminateNow, false, NSTerminateCancel, 1,
                                        {quitRefusedTexts}},
                                       {"host saved", NSTerminateNow, true, NSTerminateNow, 1, {}},
                                   });
  // Every object using that implementation is guarded.
  SiblingDelegate* sibling = [[[SiblingDelegate alloc] init] autorelease];
  checkQuitTable(sibling, {
                              {"sibling, host failed to save", NSTerminateNow, false, NSTerminateCancel, 1,
                               {quitRefusedTexts}},
                          });
}

// ---- bundle without update settings; empty application menu; the delegate
// has no applicationShouldTerminate:

TEST(Unconfigured, StaysUnconfiguredWithoutTheFramework) {
  EXPECT_EQ(startObservation().statusBeforeMainQueueRan, "starting");
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ(status(), "unconfigured");
  exports().checkBackground();
  exports().restart();
  EXPECT_EQ(status(), "unconfigured");
  EXPECT_TRUE(fakeFramework().calls.empty());
}

TEST(Unconfigured, ItemsFillTheEmptyApplicationMenu) {
  EXPECT_EQ(menuLines(), (std::vector<std::string>{
                             checkTitle + " check: @updater",
                             checksTitle + " toggleChecks: @updater",
                             installationTitle + " toggleInstallation: @updater",
                             restartTitle + " restart: @updater",
                             "---",
                         }));
}

TEST(Unconfigured, ItemsExplainTheMissingConfiguration) {
  // Validation must clear marks, not just leave them unset.
  [itemTitled(checksTitle) setState:NSControlStateValueOn];
  [itemTitled(installationTitle) setState:NSControlStateValueOn];
  EXPECT_EQ(validated(checkTitle), (ItemState{true, false, false}));
  EXPECT_EQ(validated(checksTitle), (ItemState{false, false, false}));
  EXPECT_EQ(validated(installationTitle), (ItemState{false, false, false}));
  EXPECT_EQ(validated(restartTitle), (ItemState{false, false, true}));

  takeShownAlerts();
  choose(checkTitle);
  EXPECT_EQ(alertTexts(), (std::vector<std::vector<std::string>>{notConfiguredTexts}));
  EXPECT_TRUE(fakeFramework().calls.empty());
}

TEST(Unconfigured, DelegateWithoutTheMethodGetsNoGuard) {
  SEL selector = @selector(applicationShouldTerminate:);
  EXPECT_EQ(class_getInstanceMethod([PlainDelegate class], selector), (Method)NULL);
  // Nothing was added either: AppKit never asks this delegate, so nothing
  // can ask the host.
  EXPECT_FALSE([[NSApp delegate] respondsToSelector:selector]);
  EXPECT_EQ(hostCallbacks().hostCalls, 0);
}

// ---- bundle with the feed URL only; a main menu whose first item has no
// submenu; the first start gives no callback

TEST(FeedOnly, UnconfiguredWithoutThePublicKey) {
  EXPECT_EQ(startObservation().statusBeforeMainQueueRan, "starting");
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_NE([[NSBundle mainBundle] objectForInfoDictionaryKey:@KORVEL_UPDATER_FEED_URL_KEY], nil);
  EXPECT_EQ(status(), "unconfigured");
  exports().checkBackground();
  EXPECT_TRUE(fakeFramework().calls.empty());
}

TEST(FeedOnly, NoApplicationMenuGetsNoItems) {
  NSMenu* mainMenu = [NSApp mainMenu];
  ASSERT_EQ([mainMenu numberOfItems], 1);
  EXPECT_EQ([[mainMenu itemAtIndex:0] submenu], nil);
}

// ---- configured bundle, a main menu without items

TEST(EmptyMainMenu, TheRestOfTheStartStillRuns) {
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ([[NSApp mainMenu] numberOfItems], 0);
  // The framework is started after the menu step.
  EXPECT_EQ(fakeFramework().calls, (std::vector<std::string>{"create", "startUpdater"}));
  EXPECT_EQ(status(), "idle");
  checkQuitTable([NSApp delegate], {
                                       {"host failed to save", NSTerminateNow, false, NSTerminateCancel, 1,
                                        {quitRefusedTexts}},
                                   });
}

TEST(FeedOnly, NoCallbackQuitsWithoutAsking) {
  checkQuitTable([NSApp delegate], {
                                       {"cancel passes through", NSTerminateCancel, false, NSTerminateCancel, 0, {}},
                                       {"later passes through", NSTerminateLater, false, NSTerminateLater, 0, {}},
                                       {"no callback: quit", NSTerminateNow, false, NSTerminateNow, 0, {}},
                                   });
}

// ---- further cases of the scenarios above

// Only bit 0 of the callback's byte says whether the work was saved: a byte
// such as 2 is a failed save, and the draft must not be lost.
TEST(Configured, OnlyTheLowestBitOfTheCallbacksAnswerCounts) {
  checkQuitTable([NSApp delegate], {
                                       {"0: not saved", NSTerminateNow, 0x00, NSTerminateCancel, 1, {quitRefusedTexts}},
                                       {"1: saved", NSTerminateNow, 0x01, NSTerminateNow, 1, {}},
                                       {"2: not saved", NSTerminateNow, 0x02, NSTerminateCancel, 1, {quitRefusedTexts}},
                                       {"3: saved", NSTerminateNow, 0x03, NSTerminateNow, 1, {}},
                                       {"0xFF: saved", NSTerminateNow, 0xFF, NSTerminateNow, 1, {}},
                                   });
}

int laterInstallRuns = 0;

// A framework that announces installation on quit again without a handler
// must not take away the one it gave before.
TEST(Configured, NilInstallHandlerKeepsTheStoredOne) {
  setFlags(true, false, false, false);
  KorvelInstallNowHandler handler = ^{
    ++laterInstallRuns;
  };
  EXPECT_TRUE([fakeFramework().delegate updaterWillInstallUpdateOnQuit:nil installNowHandler:handler]);
  [fakeFramework().delegate updaterWillInstallUpdateOnQuit:nil installNowHandler:nil];
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(validated(restartTitle), (ItemState{true, false, false}));
  exports().restart();
  choose(restartTitle);
  EXPECT_EQ(laterInstallRuns, 2);
}

// ---- configured bundle; the first start from another thread, the second on
// the main thread before the run loop has run

TEST(StartOrder, TheStartQueuedFirstKeepsItsCallback) {
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(fakeFramework().calls, (std::vector<std::string>{"create", "startUpdater"}));
  checkQuitTable([NSApp delegate], {
                                       {"host failed to save", NSTerminateNow, 0, NSTerminateCancel, 1,
                                        {quitRefusedTexts}},
                                       {"host saved", NSTerminateNow, 1, NSTerminateNow, 1, {}},
                                   });
}

// ---- the host binding with the shipped names, the real-named framework
// loaded as a host loads it; configured bundle; application menu of two items

FakeSparkle& sparkle() { return *loadedFakeSparkle(); }

NSError* sparkleError(NSString* domain, NSInteger code, NSString* description) {
  NSDictionary* info = [NSDictionary dictionaryWithObject:description forKey:NSLocalizedDescriptionKey];
  return [NSError errorWithDomain:domain code:code userInfo:info];
}

TEST(Framework, StartsTheFrameworksControllerUnstarted) {
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(sparkle().calls, (std::vector<std::string>{"init:0 driver:nil", "start"}));
  EXPECT_NE(sparkle().controller, nil);
}

// With automatic downloads off, the framework's default, a found update
// waits in the framework's own window. However the user leaves it, the
// framework then reports only the end of the cycle, without an error, and
// "downloading" must end there.
TEST(Framework, EveryWayOutOfTheFrameworksWindowEndsDownloading) {
  SPUStandardUpdaterController* controller = sparkle().controller;
  ASSERT_NE(controller, nil);
  struct Path {
    const char* name;
    FakeUserChoice choice;
    SPUUpdateCheck check;  // the user's check, or the scheduled one in the background
    const char* window;
  };
  const Path paths[] = {
      {"dismissed", FakeUserChoice::dismiss, 0, "window:dismiss"},
      {"skipped", FakeUserChoice::skip, 1, "window:skip"},
      {"postponed", FakeUserChoice::postpone, 1, "window:postpone"},
      {"installed through the window", FakeUserChoice::install, 0, "window:install"},
  };
  for (const Path& p : paths) {
    sparkle().calls.clear();
    std::string shown;
    std::string* whileShown = &shown;
    EXPECT_EQ([controller runCycleInWindow:p.check
                                    update:@"2.0"
                                whileShown:^{
                                  *whileShown = status();
                                }
                                    choice:p.choice],
              "delivered delivered")
        << p.name;
    EXPECT_EQ(sparkle().calls, (std::vector<std::string>{p.window})) << p.name;
    EXPECT_EQ(shown, "downloading") << p.name;
    EXPECT_EQ(status(), "idle") << p.name;
    // Nothing was offered for installing now.
    EXPECT_EQ(validated(restartTitle), (ItemState{false, false, true})) << p.name;
  }
}

// The end of a cycle that carries an error sets what its abort sets; the
// framework reports both, the abort first.
TEST(Framework, ACycleEndingWithAnErrorReadsAsItsAbort) {
  SPUStandardUpdaterController* controller = sparkle().controller;
  ASSERT_NE(controller, nil);
  NSString* const domain = @"SUSparkleErrorDomain";
  struct End {
    const char* name;
    NSString* domain;  // nil: no error
    NSInteger code;
    std::string expected;
  };
  const End ends[] = {
      {"up to date", domain, fakeSparkleNoUpdateError, "idle"},
      {"the feed could not be read", domain, 1002, "error: the feed could not be read"},
      {"a cycle without an error after it", nil, 0, "idle"},
      {"installation declined", domain, fakeSparkleInstallationCanceledError, "idle"},
      {"another domain's 1001", @"NSURLErrorDomain", fakeSparkleNoUpdateError, "error: another domain's 1001"},
      {"then a cycle without an error", nil, 0, "idle"},
  };
  for (const End& e : ends) {
    NSError* error = e.domain == nil ? nil : sparkleError(e.domain, e.code, [NSString stringWithUTF8String:e.name]);
    EXPECT_EQ([controller deliverFinishedCycle:1 error:error], "delivered") << e.name;
    EXPECT_EQ(status(), e.expected) << e.name;
  }
}

// The framework ends every cycle that did not install with an error; only an
// up-to-date check and a declined installation are not failures.
TEST(Framework, StatusAfterEachKindOfAbort) {
  SPUStandardUpdaterController* controller = sparkle().controller;
  ASSERT_NE(controller, nil);
  struct Abort {
    const char* name;
    NSString* domain;
    NSInteger code;
    std::string expected;
  };
  NSString* const domain = @"SUSparkleErrorDomain";
  auto deliver = [&](const std::vector<Abort>& aborts) {
    for (const Abort& a : aborts) {
      NSString* description = [NSString stringWithFormat:@"%s (%ld)", a.name, (long)a.code];
      EXPECT_EQ([controller deliverAbortedWithError:sparkleError(a.domain, a.code, description)], "delivered") << a.name;
      std::string shown = a.expected == "error: " ? a.expected + [description UTF8String] : a.expected;
      EXPECT_EQ(status(), shown) << a.name;
    }
  };
  deliver({
      {"up to date", domain, fakeSparkleNoUpdateError, "idle"},
      {"the feed could not be read", domain, 1002, "error: "},
      {"up to date again", domain, fakeSparkleNoUpdateError, "idle"},
      {"installation declined", domain, fakeSparkleInstallationCanceledError, "idle"},
      {"another domain's 1001", @"NSURLErrorDomain", fakeSparkleNoUpdateError, "error: "},
      {"another domain's 4007", @"NSCocoaErrorDomain", fakeSparkleInstallationCanceledError, "error: "},
  });

  EXPECT_EQ([controller deliverFoundUpdate:@"2.0"], "delivered");
  EXPECT_EQ(status(), "downloading");
  int runs = 0;
  int* counter = &runs;
  EXPECT_EQ([controller deliverWillInstallOnQuit:@"2.0"
                                      installNow:^{
                                        ++*counter;
                                      }],
            "YES");
  EXPECT_EQ(status(), "ready");

  // The downloaded update still installs: "ready" stays, unless a real error.
  deliver({
      {"up to date while ready", domain, fakeSparkleNoUpdateError, "ready"},
      {"declined while ready", domain, fakeSparkleInstallationCanceledError, "ready"},
      {"the signature is not valid", domain, 3001, "error: "},
      {"up to date after the error", domain, fakeSparkleNoUpdateError, "ready"},
  });
  EXPECT_EQ(validated(restartTitle), (ItemState{true, false, false}));
  exports().restart();
  EXPECT_EQ(runs, 1);
}

// While a downloaded update waits, the end of a cycle leaves it "ready",
// even one that found an update again; only a real error shows instead.
TEST(Framework, AWaitingUpdateIsReadyAtTheEndOfEveryCycle) {
  SPUStandardUpdaterController* controller = sparkle().controller;
  ASSERT_NE(controller, nil);
  ASSERT_EQ(status(), "ready");
  std::string shown;
  std::string* whileShown = &shown;
  EXPECT_EQ([controller runCycleInWindow:0
                                  update:@"2.1"
                              whileShown:^{
                                *whileShown = status();
                              }
                                  choice:FakeUserChoice::postpone],
            "delivered delivered");
  EXPECT_EQ(shown, "downloading");
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ([controller deliverFinishedCycle:1 error:sparkleError(@"SUSparkleErrorDomain", 3001, @"Bad signature")],
            "delivered");
  EXPECT_EQ(status(), "error: Bad signature");
  EXPECT_EQ([controller deliverFinishedCycle:1 error:nil], "delivered");
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(validated(restartTitle), (ItemState{true, false, false}));
}

// 2.6.4's updater has no allowsAutomaticUpdates: validation asks its settings
// object instead, and without an answer there the item is disabled. Sending
// the selector unasked would raise inside AppKit's validation.
TEST(Framework, MenuValidationWithTheSelectorMissing) {
  SPUUpdater* updater = sparkle().controller->updater;
  updater->canCheck = YES;
  updater->automaticChecks = YES;
  updater->automaticDownloads = YES;
  const std::string settingsCall = std::string("settings:") + [[[NSBundle mainBundle] bundlePath] UTF8String];
  struct Case {
    const char* name;
    FakeSettings settings;
    BOOL allows;
    ItemState installation;
  };
  const Case cases[] = {
      {"the settings allow", FakeSettings::answering, YES, {true, true, false}},
      {"the settings do not allow", FakeSettings::answering, NO, {false, true, false}},
      {"settings without the selector", FakeSettings::withoutTheSelector, YES, {false, true, false}},
      {"no settings", FakeSettings::none, YES, {false, true, false}},
  };
  for (const Case& c : cases) {
    sparkle().settings = c.settings;
    sparkle().allowsAutomaticUpdates = c.allows;
    sparkle().calls.clear();
    EXPECT_EQ(validated(installationTitle), c.installation) << c.name;
    EXPECT_EQ(validated(checkTitle), (ItemState{true, false, false})) << c.name;
    EXPECT_EQ(validated(checksTitle), (ItemState{true, true, false})) << c.name;
    // The settings are made for the host's bundle.
    ASSERT_FALSE(sparkle().calls.empty()) << c.name;
    for (const std::string& call : sparkle().calls) EXPECT_EQ(call, settingsCall) << c.name;
  }

  // A release whose updater answers the selector itself is asked directly
  // (added last: a method cannot be taken away again).
  using Allows = BOOL (*)(id, SEL);
  Allows allows = [](id, SEL) -> BOOL { return YES; };
  const std::string types = std::string(@encode(BOOL)) + "@:";
  ASSERT_TRUE(class_addMethod(objc_getClass("SPUUpdater"), sel_registerName("allowsAutomaticUpdates"),
                              reinterpret_cast<IMP>(allows), types.c_str()));
  sparkle().settings = FakeSettings::none;
  sparkle().calls.clear();
  EXPECT_EQ(validated(installationTitle), (ItemState{true, true, false}));
  EXPECT_TRUE(sparkle().calls.empty());
}

// ---- the host binding with the shipped names, no framework loaded in the
// process; configured bundle

TEST(NoFramework, StatusSaysWhatIsMissingAndTheHostRuns) {
  ASSERT_TRUE(startObservation().mainQueueRan);
  EXPECT_EQ(objc_getClass("SPUStandardUpdaterController"), Nil);
  const std::string missing =
      "error: The update framework is not loaded in this application: it has no class SPUStandardUpdaterController";
  EXPECT_EQ(status(), missing);

  // The items are there; without a controller they cannot act.
  EXPECT_EQ(menuLines().size(), 7u);
  EXPECT_EQ(validated(checkTitle), (ItemState{false, false, false}));
  EXPECT_EQ(validated(checksTitle), (ItemState{true, false, false}));
  EXPECT_EQ(validated(installationTitle), (ItemState{false, false, false}));
  EXPECT_EQ(validated(restartTitle), (ItemState{false, false, true}));
  takeShownAlerts();
  // Disabled items are not chosen through the menu: their actions are sent as AppKit would.
  for (NSString* action : {@"check:", @"toggleChecks:", @"toggleInstallation:"}) {
    [sharedObject() performSelector:NSSelectorFromString(action) withObject:nil];
  }
  exports().checkBackground();
  exports().restart();
  EXPECT_EQ(status(), missing);
  EXPECT_TRUE(alertTexts().empty());
  checkQuitTable([NSApp delegate], {
                                       {"host saved", NSTerminateNow, true, NSTerminateNow, 1, {}},
                                   });
}

}  // namespace
