#pragma once
// A stand-in for the update framework a host application ships, under the
// framework's real class, selector and protocol names, so the host binding is
// tested with the names header it ships (updater/objc/sparkle_names.h). It is
// a shared library of its own, loaded as a host loads the framework, so a
// process can also run without it. Shaped as release 2.6.4: its SPUUpdater
// has no allowsAutomaticUpdates, which SPUUpdaterSettings answers instead. It
// keeps its delegate unretained and calls the delegate's optional callbacks
// only when the delegate answers to them.
#include <string>
#include <vector>

#include "gnustep_compat.h"

// The kind of check a cycle runs: SPUUpdateCheckUpdates (0, the user's),
// SPUUpdateCheckUpdatesInBackground (1), SPUUpdateCheckUpdateInformation (2).
typedef NSInteger SPUUpdateCheck;

@protocol SPUUpdaterDelegate <NSObject>
@optional
- (void)updater:(id)updater didFindValidUpdate:(id)item;
- (BOOL)updater:(id)updater willInstallUpdateOnQuit:(id)item immediateInstallationBlock:(void (^)(void))installNow;
- (void)updater:(id)updater didAbortWithError:(NSError*)error;
- (void)updater:(id)updater didFinishUpdateCycleForUpdateCheck:(SPUUpdateCheck)updateCheck error:(NSError*)error;
@end

// How the user ends an update the framework shows in its own window.
enum class FakeUserChoice { dismiss, skip, postpone, install };

@interface SPUUpdater : NSObject {
 @public
  BOOL canCheck;
  BOOL automaticChecks;
  BOOL automaticDownloads;
}
- (BOOL)startUpdater:(NSError**)error;
- (void)checkForUpdatesInBackground;
- (BOOL)canCheckForUpdates;
- (BOOL)automaticallyChecksForUpdates;
- (void)setAutomaticallyChecksForUpdates:(BOOL)on;
- (BOOL)automaticallyDownloadsUpdates;
- (void)setAutomaticallyDownloadsUpdates:(BOOL)on;
@end

@interface SPUUpdaterSettings : NSObject
- (id)initWithHostBundle:(NSBundle*)bundle;
- (BOOL)allowsAutomaticUpdates;
@end

@interface SPUStandardUpdaterController : NSObject {
 @public
  SPUUpdater* updater;
  id<SPUUpdaterDelegate> delegate;  // not retained
}
- (id)initWithStartingUpdater:(BOOL)starts updaterDelegate:(id)updaterDelegate userDriverDelegate:(id)driverDelegate;
- (SPUUpdater*)updater;
- (void)checkForUpdates:(id)sender;

// What the framework itself does: delivers a callback, when the delegate
// answers to it. "unanswered" when it does not.
- (std::string)deliverFoundUpdate:(id)update;
- (std::string)deliverWillInstallOnQuit:(id)update installNow:(void (^)(void))installNow;
- (std::string)deliverAbortedWithError:(NSError*)error;
- (std::string)deliverFinishedCycle:(SPUUpdateCheck)updateCheck error:(NSError*)error;

// A cycle as the framework runs it with automatic downloads off, its default:
// the check finds `update` and shows it in the framework's own window;
// `whileShown` runs while the window is up; the user ends it with `choice`.
// However it ends (installing too: the framework's own installer takes
// over), the framework reports the found update and then the end of the
// cycle without an error, and neither an installation on quit nor an abort.
// Answers what each callback did, "delivered" or "unanswered", space-joined.
- (std::string)runCycleInWindow:(SPUUpdateCheck)updateCheck
                         update:(id)update
                     whileShown:(void (^)(void))whileShown
                         choice:(FakeUserChoice)choice;
@end

// What SPUUpdaterSettings' initializer makes: a settings object, one of a
// release without allowsAutomaticUpdates, or nothing.
enum class FakeSettings { answering, withoutTheSelector, none };

struct FakeSparkle {
  // What the next controller's initializer and updater start do.
  bool initFails = false;
  bool startFails = false;
  std::string startFailure;
  FakeSettings settings = FakeSettings::answering;
  BOOL allowsAutomaticUpdates = NO;  // what the settings answer

  // In order: "init:<starts 0|1> driver:<nil|set>", "start", "checkForUpdatesInBackground",
  // "checkForUpdates:<sender title or nil>", "setAutomaticallyChecksForUpdates:<0|1>",
  // "setAutomaticallyDownloadsUpdates:<0|1>", "settings:<host bundle path>",
  // "window:<dismiss|skip|postpone|install>".
  std::vector<std::string> calls;
  SPUStandardUpdaterController* controller = nil;  // the last one created, not retained
};

// The fake's state; looked up with dlsym by a process that loads the fake.
extern "C" FakeSparkle* korvelFakeSparkle(void);

// SUSparkleErrorDomain's codes the tests send.
inline constexpr NSInteger fakeSparkleNoUpdateError = 1001;
inline constexpr NSInteger fakeSparkleInstallationCanceledError = 4007;
