// The host program: builds the scenario's application, loads the library and
// runs the scenario's tests.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "alert_watcher.h"
#include "fake_framework.h"
#include "host.h"
#include "test_delegates.h"

NSApplicationTerminateReply delegateReply = NSTerminateNow;
IMP baseTerminateBeforeStart = NULL;

namespace {

const Scenario scenarios[] = {
    {"configured", "Configured", MenuShape::applicationMenu, 3, DelegateKind::ownMethod, false, StartThreads::main, true},
    {"start-fails", "StartFails", MenuShape::applicationMenu, 1, DelegateKind::inheritedMethod, true,
     StartThreads::other, true},
    {"unconfigured", "Unconfigured", MenuShape::applicationMenu, 0, DelegateKind::noMethod, false, StartThreads::main,
     true},
    {"feed-only", "FeedOnly", MenuShape::noSubmenu, 0, DelegateKind::ownMethod, false, StartThreads::main, false},
    {"empty-main-menu", "EmptyMainMenu", MenuShape::noItems, 0, DelegateKind::ownMethod, false, StartThreads::main,
     true},
    {"start-order", "StartOrder", MenuShape::applicationMenu, 2, DelegateKind::ownMethod, false,
     StartThreads::otherThenMain, true},
    {"framework", "Framework", MenuShape::applicationMenu, 2, DelegateKind::ownMethod, false, StartThreads::main, true,
     Binding::hostWithFramework},
    {"no-framework", "NoFramework", MenuShape::applicationMenu, 2, DelegateKind::ownMethod, false, StartThreads::main,
     true, Binding::hostWithoutFramework},
};

const Scenario* current = nullptr;
Exports loaded{};
StartObservation observed;

unsigned char hostCallback() {
  HostCallbacks& callbacks = hostCallbacks();
  ++callbacks.hostCalls;
  return callbacks.answer;
}

unsigned char secondCallback() {
  ++hostCallbacks().secondCalls;
  return 1;
}

// A host's bool is one byte in the return register, and a host built with
// another idea of bool may leave any byte there: the callbacks hand the
// library exactly the byte they are given.
korvel_updater_prepare_quit_fn asPrepareQuit(unsigned char (*callback)()) {
  return reinterpret_cast<korvel_updater_prepare_quit_fn>(callback);
}

korvel_updater_prepare_quit_fn firstCallback() {
  return scenario().firstStartHasCallback ? asPrepareQuit(hostCallback) : nullptr;
}

template <class Function>
Function symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<Function>(address);
}

FakeSparkle* fakeSparkle = nullptr;

void* load(const char* path, int mode) {
  void* library = dlopen(path, mode);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    std::exit(2);
  }
  return library;
}

// Loads the framework first when the scenario has one, as a host does at
// launch, then the library.
void loadLibrary() {
  const Binding binding = scenario().binding;
  if (binding == Binding::hostWithFramework) {
    void* framework = load(KORVEL_FAKE_SPARKLE_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    fakeSparkle = symbol<FakeSparkle* (*)()>(framework, "korvelFakeSparkle")();
  }
  void* library =
      load(binding == Binding::runtime ? KORVEL_UPDATER_RUNTIME_LIBRARY : KORVEL_UPDATER_HOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  loaded.start = symbol<void (*)(korvel_updater_prepare_quit_fn)>(library, "korvel_updater_start");
  loaded.status = symbol<const char* (*)()>(library, "korvel_updater_status");
  loaded.checkBackground = symbol<void (*)()>(library, "korvel_updater_check_background");
  loaded.restart = symbol<void (*)()>(library, "korvel_updater_restart");
}

NSMenu* makeMainMenu(const Scenario& s) {
  NSMenu* mainMenu = [[[NSMenu alloc] initWithTitle:@"Main"] autorelease];
  if (s.menu == MenuShape::noItems) return mainMenu;
  if (s.menu == MenuShape::noSubmenu) {
    [mainMenu addItemWithTitle:@"Host" action:NULL keyEquivalent:@""];
    return mainMenu;
  }
  NSMenu* appMenu = [[[NSMenu alloc] initWithTitle:@"Host"] autorelease];
  // Shaped like a real application menu: about, separator, quit.
  for (int i = 0; i < s.applicationMenuItems; ++i) {
    NSMenuItem* item = i == 1 ? (NSMenuItem*)[NSMenuItem separatorItem]
                              : [[[NSMenuItem alloc] initWithTitle:[NSString stringWithFormat:@"Host item %d", i]
                                                            action:NULL
                                                     keyEquivalent:@""] autorelease];
    [appMenu addItem:item];
  }
  NSMenuItem* appItem = [[[NSMenuItem alloc] initWithTitle:@"Host" action:NULL keyEquivalent:@""] autorelease];
  [appItem setSubmenu:appMenu];
  [mainMenu addItem:appItem];
  NSMenuItem* fileItem = [[[NSMenuItem alloc] initWithTitle:@"File" action:NULL keyEquivalent:@""] autorelease];
  [fileItem setSubmenu:[[[NSMenu alloc] initWithTitle:@"File"] autorelease]];
  [mainMenu addItem:fileItem];
  return mainMenu;
}

id makeDelegate(DelegateKind kind) {
  switch (kind) {
    case DelegateKind::ownMethod:
      return [[OwnTerminateDelegate alloc] init];
    case DelegateKind::inheritedMethod:
      return [[InheritingDelegate alloc] init];
    case DelegateKind::noMethod:
      break;
  }
  return [[PlainDelegate alloc] init];
}

std::atomic<bool> startsQueued{false};

}  // namespace

@interface OtherThreadStarter : NSObject
- (void)start:(id)unused;
@end

@implementation OtherThreadStarter
- (void)start:(id)unused {
  (void)unused;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  exports().start(firstCallback());
  if (scenario().startThreads == StartThreads::other) exports().start(asPrepareQuit(secondCallback));
  startsQueued = true;
  [pool drain];
}
@end

namespace {

// Starts the library as the host would, twice with different callbacks, and
// records what the status said before and after the main queue ran.
class StartEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const Scenario& s = scenario();
    if (s.startThreads == StartThreads::main) {
      exports().start(firstCallback());
      exports().start(asPrepareQuit(secondCallback));
    } else {
      OtherThreadStarter* starter = [[[OtherThreadStarter alloc] init] autorelease];
      [NSThread detachNewThreadSelector:@selector(start:) toTarget:starter withObject:nil];
      // Waits without running the main run loop, so the queued start cannot run yet.
      for (int i = 0; i < 20000 && !startsQueued; ++i) usleep(1000);
      if (s.startThreads == StartThreads::otherThenMain) exports().start(asPrepareQuit(secondCallback));
    }
    observed.statusBeforeMainQueueRan = status();
    observed.mainQueueRan = runMainLoopUntil([] { return status() != "starting"; });
  }
};

}  // namespace

const Scenario& scenario() { return *current; }
FakeSparkle* loadedFakeSparkle() { return fakeSparkle; }
const Exports& exports() { return loaded; }
const StartObservation& startObservation() { return observed; }

HostCallbacks& hostCallbacks() {
  static HostCallbacks callbacks;
  return callbacks;
}

std::string status() {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  std::string copied = exports().status();
  [pool drain];
  return copied;
}

bool runMainLoopUntil(const std::function<bool()>& done) {
  NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:20];
  while (!done() && [deadline timeIntervalSinceNow] > 0) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
    [pool drain];
  }
  return done();
}

NSApplicationTerminateReply askDelegateToTerminate(id delegate) {
  SEL selector = @selector(applicationShouldTerminate:);
  using Decide = NSApplicationTerminateReply (*)(id, SEL, id);
  return reinterpret_cast<Decide>([delegate methodForSelector:selector])(delegate, selector, NSApp);
}

NSMenu* applicationMenu() {
  NSMenu* mainMenu = [NSApp mainMenu];
  if ([mainMenu numberOfItems] == 0) return nil;
  return [[mainMenu itemAtIndex:0] submenu];
}

int main(int argc, char** argv) {
  // Nothing here may hang: a stuck modal session or run loop ends the process.
  alarm(60);
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scenario>\n", argv[0]);
    return 2;
  }
  for (const Scenario& s : scenarios) {
    if (std::strcmp(s.name, argv[1]) == 0) current = &s;
  }
  if (current == nullptr) {
    std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
  }
  testing::GTEST_FLAG(filter) = std::string(current->suite) + ".*";

  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [NSApplication sharedApplication];
  [NSApp setDelegate:makeDelegate(current->delegate)];
  [NSApp setMainMenu:makeMainMenu(*current)];
  FakeFramework& framework = fakeFramework();
  framework.failStart = current->failStart;
  framework.failureDescription = "The update feed could not be reached.";
  baseTerminateBeforeStart =
      method_getImplementation(class_getInstanceMethod([BaseDelegate class], @selector(applicationShouldTerminate:)));
  watchAlerts();
  loadLibrary();
  testing::AddGlobalTestEnvironment(new StartEnvironment);
  int result = RUN_ALL_TESTS();
  [pool drain];
  return result;
}
