// Binds the update framework that ships inside the host application (the
// default on macOS: KORVEL_UPDATER_FRAMEWORK_BINDING=host). The framework's
// class and selector names come from a header, KORVEL_UPDATER_FRAMEWORK_NAMES
// (sparkle_names.h by default), that defines, as C string literals, the name
// of each role below. Classes are looked up when the controller is created and
// messages are sent through the implementations the runtime resolves, so this
// file needs neither the framework's headers nor its library: the host has
// loaded the framework, or the status says that it is missing.
//
// Every message first asks respondsToSelector:. A release that lacks a
// selector answers NO or nil instead of raising, which inside AppKit's menu
// validation would take the host application down.
//
//   KORVEL_FRAMEWORK_CONTROLLER_CLASS      the standard updater controller's class
//   KORVEL_FRAMEWORK_CONTROLLER_INIT       its initializer: (BOOL startsUpdater, id updaterDelegate, id userDriverDelegate)
//   KORVEL_FRAMEWORK_CONTROLLER_UPDATER    the controller's updater getter
//   KORVEL_FRAMEWORK_USER_CHECK            the controller's user-initiated check: (id sender)
//   KORVEL_FRAMEWORK_START_UPDATER         the updater's start: (NSError**) -> BOOL
//   KORVEL_FRAMEWORK_BACKGROUND_CHECK      the updater's background check
//   KORVEL_FRAMEWORK_CAN_CHECK             the updater's "can check now" flag
//   KORVEL_FRAMEWORK_AUTOMATIC_CHECKS      the automatic-check setting, and its setter
//   KORVEL_FRAMEWORK_SET_AUTOMATIC_CHECKS
//   KORVEL_FRAMEWORK_AUTOMATIC_DOWNLOADS   the automatic-download setting, and its setter
//   KORVEL_FRAMEWORK_SET_AUTOMATIC_DOWNLOADS
//   KORVEL_FRAMEWORK_ALLOWS_AUTOMATIC_UPDATES  whether automatic updates are allowed: asked of
//                                          the updater when it answers to it, else of a settings
//                                          object, else NO
//   KORVEL_FRAMEWORK_SETTINGS_CLASS        the settings class, and its initializer: (NSBundle* hostBundle)
//   KORVEL_FRAMEWORK_SETTINGS_INIT
//   KORVEL_FRAMEWORK_DELEGATE_PROTOCOL     the updater-delegate protocol
//   KORVEL_FRAMEWORK_FOUND_VALID_UPDATE    delegate callback: (id updater, id update)
//   KORVEL_FRAMEWORK_WILL_INSTALL_ON_QUIT  delegate callback: (id updater, id update, block installNow) -> BOOL
//   KORVEL_FRAMEWORK_ABORTED_WITH_ERROR    delegate callback: (id updater, NSError* error)
//   KORVEL_FRAMEWORK_FINISHED_UPDATE_CYCLE delegate callback: (id updater, NSInteger updateCheck, NSError* error)
#include "framework_binding.h"
#include "gnustep_compat.h"

#include KORVEL_UPDATER_FRAMEWORK_NAMES

#include <string>

namespace {

SEL selectorNamed(const char* name) { return sel_registerName(name); }

bool answers(id receiver, const char* name) {
  return receiver != nil && [receiver respondsToSelector:selectorNamed(name)];
}

// Sends `name` with `args` to `receiver` through the implementation the
// runtime resolves, typed as the role requires. A receiver that is nil or
// does not answer to `name` answers Result() (NO, nil), as messaging nil would.
template <class Result, class... Args>
Result send(id receiver, const char* name, Args... args) {
  if (!answers(receiver, name)) return Result();
  SEL selector = selectorNamed(name);
  auto implementation = reinterpret_cast<Result (*)(id, SEL, Args...)>([receiver methodForSelector:selector]);
  return implementation(receiver, selector, args...);
}

NSError* bindingError(NSInteger code, NSString* description) {
  NSDictionary* info = [NSDictionary dictionaryWithObject:description forKey:NSLocalizedDescriptionKey];
  return [NSError errorWithDomain:@"KorvelUpdater" code:code userInfo:info];
}

// The type encoding the framework's delegate protocol declares for a
// callback, or `fallback` when the protocol is not available to ask.
const char* callbackTypes(Protocol* protocol, SEL selector, const char* fallback) {
  if (protocol == NULL) return fallback;
  for (BOOL required : {NO, YES}) {
    objc_method_description description = protocol_getMethodDescription(protocol, selector, required, YES);
    if (description.types != NULL) return description.types;
  }
  return fallback;
}

}  // namespace

// The framework's updater delegate. Its callback methods are added under the
// framework's selector names and forward to the bridge's delegate.
@interface KorvelHostDelegateBridge : NSObject {
 @private
  id<KorvelUpdaterDelegate> target_;  // not retained: the bridge's object outlives the controller
}
- (id)initWithTarget:(id<KorvelUpdaterDelegate>)target;
- (id<KorvelUpdaterDelegate>)target;
@end

static void forwardFoundValidUpdate(id self, SEL, id, id update) {
  [[(KorvelHostDelegateBridge*)self target] updaterDidFindValidUpdate:update];
}

static BOOL forwardWillInstallOnQuit(id self, SEL, id, id update, KorvelInstallNowHandler installNow) {
  return [[(KorvelHostDelegateBridge*)self target] updaterWillInstallUpdateOnQuit:update installNowHandler:installNow];
}

static void forwardAbortedWithError(id self, SEL, id, NSError* error) {
  [[(KorvelHostDelegateBridge*)self target] updaterDidAbortWithError:error];
}

// The kind of check (the framework's SPUUpdateCheck, an NSInteger) does not
// change what the end of a cycle means for the status.
static void forwardFinishedUpdateCycle(id self, SEL, id, NSInteger, NSError* error) {
  [[(KorvelHostDelegateBridge*)self target] updaterDidFinishUpdateCycleWithError:error];
}

@implementation KorvelHostDelegateBridge

+ (void)initialize {
  if (self != [KorvelHostDelegateBridge class]) return;
  Protocol* protocol = objc_getProtocol(KORVEL_FRAMEWORK_DELEGATE_PROTOCOL);
  if (protocol != NULL) class_addProtocol(self, protocol);
  static const std::string willInstallTypes = std::string(@encode(BOOL)) + "@:@@@?";
  static const std::string finishedCycleTypes = std::string("v@:@") + @encode(NSInteger) + "@";
  const struct {
    const char* name;
    IMP implementation;
    const char* fallbackTypes;
  } callbacks[] = {
      {KORVEL_FRAMEWORK_FOUND_VALID_UPDATE, reinterpret_cast<IMP>(forwardFoundValidUpdate), "v@:@@"},
      {KORVEL_FRAMEWORK_WILL_INSTALL_ON_QUIT, reinterpret_cast<IMP>(forwardWillInstallOnQuit), willInstallTypes.c_str()},
      {KORVEL_FRAMEWORK_ABORTED_WITH_ERROR, reinterpret_cast<IMP>(forwardAbortedWithError), "v@:@@"},
      {KORVEL_FRAMEWORK_FINISHED_UPDATE_CYCLE, reinterpret_cast<IMP>(forwardFinishedUpdateCycle),
       finishedCycleTypes.c_str()},
  };
  for (const auto& callback : callbacks) {
    SEL selector = selectorNamed(callback.name);
    class_addMethod(self, selector, callback.implementation, callbackTypes(protocol, selector, callback.fallbackTypes));
  }
}

- (id)initWithTarget:(id<KorvelUpdaterDelegate>)target {
  if ((self = [super init]) != nil) target_ = target;
  return self;
}

- (id<KorvelUpdaterDelegate>)target {
  return target_;
}

@end

@interface KorvelHostUpdater : NSObject <KorvelFrameworkUpdater> {
 @private
  id updater_;
}
- (id)initWithUpdater:(id)updater;
- (id)updater;
@end

@implementation KorvelHostUpdater

- (id)initWithUpdater:(id)updater {
  if ((self = [super init]) != nil) updater_ = [updater retain];
  return self;
}

- (void)dealloc {
  [updater_ release];
  [super dealloc];
}

- (id)updater {
  return updater_;
}

- (BOOL)canCheckForUpdates {
  return send<BOOL>(updater_, KORVEL_FRAMEWORK_CAN_CHECK);
}

- (BOOL)automaticallyChecksForUpdates {
  return send<BOOL>(updater_, KORVEL_FRAMEWORK_AUTOMATIC_CHECKS);
}

- (void)setAutomaticallyChecksForUpdates:(BOOL)automaticallyChecks {
  send<void>(updater_, KORVEL_FRAMEWORK_SET_AUTOMATIC_CHECKS, automaticallyChecks);
}

- (BOOL)automaticallyDownloadsUpdates {
  return send<BOOL>(updater_, KORVEL_FRAMEWORK_AUTOMATIC_DOWNLOADS);
}

- (void)setAutomaticallyDownloadsUpdates:(BOOL)automaticallyDownloads {
  send<void>(updater_, KORVEL_FRAMEWORK_SET_AUTOMATIC_DOWNLOADS, automaticallyDownloads);
}

// A release may ask the updater itself; 2.6.4 keeps the answer in a settings
// object made for the host bundle. Neither there: not allowed.
- (BOOL)allowsAutomaticUpdates {
  if (answers(updater_, KORVEL_FRAMEWORK_ALLOWS_AUTOMATIC_UPDATES)) {
    return send<BOOL>(updater_, KORVEL_FRAMEWORK_ALLOWS_AUTOMATIC_UPDATES);
  }
  Class settingsClass = objc_getClass(KORVEL_FRAMEWORK_SETTINGS_CLASS);
  if (settingsClass == Nil || ![settingsClass instancesRespondToSelector:selectorNamed(KORVEL_FRAMEWORK_SETTINGS_INIT)]) {
    return NO;
  }
  // Made anew each time: the settings read the host's current values.
  id settings = send<id>([settingsClass alloc], KORVEL_FRAMEWORK_SETTINGS_INIT, [NSBundle mainBundle]);
  BOOL allowed = send<BOOL>(settings, KORVEL_FRAMEWORK_ALLOWS_AUTOMATIC_UPDATES);
  [settings release];
  return allowed;
}

- (void)checkForUpdatesInBackground {
  send<void>(updater_, KORVEL_FRAMEWORK_BACKGROUND_CHECK);
}

@end

@interface KorvelHostController : NSObject <KorvelFrameworkController> {
 @private
  id controller_;
  KorvelHostUpdater* updater_;
  KorvelHostDelegateBridge* delegate_;  // kept here: the framework does not retain its delegate
}
- (id)initWithController:(id)controller delegate:(KorvelHostDelegateBridge*)delegate;
@end

@implementation KorvelHostController

- (id)initWithController:(id)controller delegate:(KorvelHostDelegateBridge*)delegate {
  if ((self = [super init]) != nil) {
    controller_ = [controller retain];
    delegate_ = [delegate retain];
    updater_ = [[KorvelHostUpdater alloc] initWithUpdater:send<id>(controller, KORVEL_FRAMEWORK_CONTROLLER_UPDATER)];
  }
  return self;
}

- (void)dealloc {
  [updater_ release];
  [controller_ release];
  [delegate_ release];
  [super dealloc];
}

- (id<KorvelFrameworkUpdater>)updater {
  return updater_;
}

- (BOOL)startUpdater:(NSError**)error {
  id updater = [updater_ updater];
  if (!answers(updater, KORVEL_FRAMEWORK_START_UPDATER)) {
    if (error != NULL) {
      *error = bindingError(3, updater == nil ? @"The update framework's controller has no updater"
                                              : @"The update framework's updater cannot be started");
    }
    return NO;
  }
  return send<BOOL>(updater, KORVEL_FRAMEWORK_START_UPDATER, error);
}

- (void)checkForUpdates:(id)sender {
  send<void>(controller_, KORVEL_FRAMEWORK_USER_CHECK, sender);
}

@end

id<KorvelFrameworkController> KorvelCreateFrameworkController(id<KorvelUpdaterDelegate> delegate, NSError** error) {
  Class controllerClass = objc_getClass(KORVEL_FRAMEWORK_CONTROLLER_CLASS);
  SEL initializer = selectorNamed(KORVEL_FRAMEWORK_CONTROLLER_INIT);
  NSString* failure = nil;
  if (controllerClass == Nil) {
    failure = @"The update framework is not loaded in this application: it has no class " @KORVEL_FRAMEWORK_CONTROLLER_CLASS;
  } else if (![controllerClass instancesRespondToSelector:initializer]) {
    failure = @"The update framework's " @KORVEL_FRAMEWORK_CONTROLLER_CLASS @" has no initializer " @KORVEL_FRAMEWORK_CONTROLLER_INIT;
  }
  if (failure != nil) {
    if (error != NULL) *error = bindingError(1, failure);
    return nil;
  }
  KorvelHostDelegateBridge* bridge = [[KorvelHostDelegateBridge alloc] initWithTarget:delegate];
  id controller = send<id>([controllerClass alloc], KORVEL_FRAMEWORK_CONTROLLER_INIT, NO, bridge, (id)nil);
  if (controller == nil) {
    [bridge release];
    if (error != NULL) *error = bindingError(2, @"The update framework's controller could not be created");
    return nil;
  }
  KorvelHostController* wrapped = [[KorvelHostController alloc] initWithController:controller delegate:bridge];
  [controller release];
  [bridge release];
  return wrapped;
}
