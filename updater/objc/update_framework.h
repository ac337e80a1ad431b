#pragma once
// What the bridge needs from the software-update framework, in the bridge's
// own terms. The framework itself (feeds, signatures, downloads, installation,
// its user interface) is a platform the bridge drives and never implements; a
// binding (framework_binding.h) connects these protocols to it.
#import <Foundation/Foundation.h>

// The framework's handler that installs a downloaded update now and restarts
// the application.
typedef void (^KorvelInstallNowHandler)(void);

// The callbacks the framework delivers, on the main thread, to the updater
// delegate it was created with. Every other callback keeps the framework's
// default behaviour.
@protocol KorvelUpdaterDelegate <NSObject>
// A valid update was found; the framework goes on to download it.
- (void)updaterDidFindValidUpdate:(id)update;
// The downloaded `update` will be installed when the application quits;
// `installNow` installs it at once. The answer YES accepts the offer.
- (BOOL)updaterWillInstallUpdateOnQuit:(id)update installNowHandler:(KorvelInstallNowHandler)installNow;
// An update cycle ended with `error`.
- (void)updaterDidAbortWithError:(NSError*)error;
// An update cycle ended, with `error` or nil. The framework reports the end of
// every cycle this way, the ones that end without an error too (the user
// dismissed, skipped or postponed the update, or installed it through the
// framework's own window); an error it has reported to
// updaterDidAbortWithError: first.
- (void)updaterDidFinishUpdateCycleWithError:(NSError*)error;
@end

// The updater a controller owns: its settings, which the framework persists
// itself, and background checks.
@protocol KorvelFrameworkUpdater <NSObject>
- (BOOL)canCheckForUpdates;
- (BOOL)automaticallyChecksForUpdates;
- (void)setAutomaticallyChecksForUpdates:(BOOL)automaticallyChecks;
- (BOOL)automaticallyDownloadsUpdates;
- (void)setAutomaticallyDownloadsUpdates:(BOOL)automaticallyDownloads;
- (BOOL)allowsAutomaticUpdates;
- (void)checkForUpdatesInBackground;
@end

// The framework's standard updater controller, created with its updater not
// yet started.
@protocol KorvelFrameworkController <NSObject>
- (id<KorvelFrameworkUpdater>)updater;
// Starts the updater; on failure answers NO and sets `*error`.
- (BOOL)startUpdater:(NSError**)error;
// A check the user asked for, shown with the framework's own user interface.
- (void)checkForUpdates:(id)sender;
@end

// The class through which a loading process supplies the framework to the
// runtime binding (framework_binding_runtime.mm).
@protocol KorvelFrameworkSupplier <NSObject>
// An autoreleased controller whose updater is not started, with `delegate` as
// its updater delegate (not retained) and no user-driver delegate.
+ (id<KorvelFrameworkController>)controllerWithUpdaterDelegate:(id<KorvelUpdaterDelegate>)delegate;
@end
