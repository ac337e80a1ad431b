// The four C exports and the start sequence they queue.
#include "korvel_updater.h"

#include "core/configuration.hpp"
#include "core/start_once.hpp"
#include "core/status.hpp"
#include "gnustep_compat.h"
#include "quit_guard.h"
#include "update_menu.h"
#include "updater_object.h"

#ifndef KORVEL_UPDATER_FEED_URL_KEY
#error "KORVEL_UPDATER_FEED_URL_KEY names the information-dictionary key of the update feed's URL"
#endif
#ifndef KORVEL_UPDATER_PUBLIC_KEY_KEY
#error "KORVEL_UPDATER_PUBLIC_KEY_KEY names the information-dictionary key of the update signing key"
#endif

// Process-wide, written only by the start sequence on the main thread. The
// shared object lives to the end of the process; nothing tears it down.
static korvel::updater::StartOnce startOnce;
static KorvelUpdater* owner = nil;

static bool bundleIsConfigured() {
  NSBundle* bundle = [NSBundle mainBundle];
  return korvel::updater::isConfigured([bundle](korvel::updater::InfoKey key) {
    NSString* name = key == korvel::updater::InfoKey::feedURL ? @KORVEL_UPDATER_FEED_URL_KEY : @KORVEL_UPDATER_PUBLIC_KEY_KEY;
    return [bundle objectForInfoDictionaryKey:name] != nil;
  });
}

static void runStartSequence(korvel::updater::PrepareQuit prepareQuit) {
  if (!startOnce.claim(prepareQuit)) return;
  KorvelUpdater* updater = [[KorvelUpdater alloc] init];
  owner = updater;
  [updater applyStatusEvent:korvel::updater::StatusEvent::objectCreated error:nil];
  [updater setConfigured:bundleIsConfigured()];
  KorvelInstallQuitGuard(startOnce.prepareQuit());
  KorvelInsertUpdateMenuItems(updater);
  // Without configuration no controller exists and every request to the
  // framework is a no-op; the menu items and the guard stay all the same.
  if ([updater configured]) [updater startFramework];
}

extern "C" void korvel_updater_start(korvel_updater_prepare_quit_fn prepare_quit) {
  // Called through its byte, of which only bit 0 counts (core/start_once.hpp).
  korvel::updater::PrepareQuit callback = reinterpret_cast<korvel::updater::PrepareQuit>(prepare_quit);
  KorvelEnqueueOnMainQueue(^{
    runStartSequence(callback);
  });
}

extern "C" const char* korvel_updater_status(void) {
  NSString* status = [owner status];
  // The view's text is a string literal, so it ends with a NUL.
  if (status == nil) return korvel::updater::startingStatus.data();
  // Retained and autoreleased first, so the bytes live as long as the
  // caller's autorelease pool, even if the status changes meanwhile.
  return [[[status retain] autorelease] UTF8String];
}

extern "C" void korvel_updater_check_background(void) {
  [[[owner controller] updater] checkForUpdatesInBackground];
}

extern "C" void korvel_updater_restart(void) {
  [owner restart:nil];
}
