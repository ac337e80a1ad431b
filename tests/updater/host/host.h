#pragma once
// The test host: an application set up as a host would set it up (shared
// application, delegate, main menu, a bundle with or without update settings)
// that loads the built library with dlopen and drives it through its four
// exports and AppKit. One process runs one scenario, because the library
// starts once per process.
#include <functional>
#include <string>

#include "gnustep_compat.h"
#include "korvel_updater.h"

// The main menu: without items, with a first item that has no submenu, or
// with an application menu of `applicationMenuItems` items.
enum class MenuShape { noItems, noSubmenu, applicationMenu };
enum class DelegateKind { ownMethod, inheritedMethod, noMethod };
// Where the two starts are called: both on the main thread, both on another
// thread, or the first on another thread and the second on the main thread
// once the first is queued. The run loop runs only after both.
enum class StartThreads { main, other, otherThenMain };

// The library loaded: bound at run time to the fake of fake_framework.h, or
// bound to the framework a host ships, with the shipped names header; that
// framework (fake_sparkle.h) loaded first, or absent from the process.
enum class Binding { runtime, hostWithFramework, hostWithoutFramework };

struct Scenario {
  const char* name;                // command-line name, and the gtest suite run
  const char* suite;
  MenuShape menu;
  int applicationMenuItems;        // items the application menu holds before the start
  DelegateKind delegate;
  bool failStart;
  StartThreads startThreads;
  bool firstStartHasCallback;      // the first start passes hostCallback, or null
  Binding binding = Binding::runtime;
};

const Scenario& scenario();

struct FakeSparkle;
// The real-named framework's state; null when the scenario does not load it.
FakeSparkle* loadedFakeSparkle();

// The library's exports, resolved with dlsym.
struct Exports {
  void (*start)(korvel_updater_prepare_quit_fn);
  const char* (*status)();
  void (*checkBackground)();
  void (*restart)();
};
const Exports& exports();

// The status text, copied at once as a host does.
std::string status();

// What the start in the scenario's environment observed.
struct StartObservation {
  std::string statusBeforeMainQueueRan;
  bool mainQueueRan;
};
const StartObservation& startObservation();

// Runs the main run loop until `done` or a generous deadline; answers `done()`.
bool runMainLoopUntil(const std::function<bool()>& done);

// The quit callbacks: the first start passes hostCallback, the second start
// passes secondCallback, which no scenario may ever see called. They answer a
// whole byte, of which the library may look only at the lowest bit.
struct HostCallbacks {
  unsigned char answer = 1;  // what hostCallback answers
  int hostCalls = 0;
  int secondCalls = 0;
};
HostCallbacks& hostCallbacks();

// The reply every test delegate's own applicationShouldTerminate: gives.
extern NSApplicationTerminateReply delegateReply;

// Asks the application delegate to decide, as AppKit's terminate: does first
// when quitting. (terminate: itself is not called: GNUstep's would go on to
// start its notification daemon, and AppKit's would end the process.)
NSApplicationTerminateReply askDelegateToTerminate(id delegate);

NSMenu* applicationMenu();

// BaseDelegate's implementation of applicationShouldTerminate: before the start.
extern IMP baseTerminateBeforeStart;
