#pragma once
// A stand-in for the update framework, supplied to the library the way a host
// process supplies it to the runtime binding: as the class the library looks
// up by name. It records every call the library makes and can be told to fail
// the start.
#include <string>
#include <vector>

#include "gnustep_compat.h"
#import "update_framework.h"

@interface FakeUpdater : NSObject <KorvelFrameworkUpdater> {
 @public
  BOOL canCheck;
  BOOL automaticChecks;
  BOOL automaticDownloads;
  BOOL allowsAutomatic;
}
@end

@interface FakeController : NSObject <KorvelFrameworkController> {
 @public
  FakeUpdater* fakeUpdater;
}
@end

struct FakeFramework {
  // What the next start answers.
  bool failStart = false;
  std::string failureDescription;

  // What the library did, in order: "create", "startUpdater", "checkForUpdates:<sender title or nil>",
  // "checkForUpdatesInBackground", "setAutomaticallyChecksForUpdates:<0|1>", "setAutomaticallyDownloadsUpdates:<0|1>".
  std::vector<std::string> calls;
  id<KorvelUpdaterDelegate> delegate = nil;  // as given at creation
  FakeController* controller = nil;          // the last one created, kept by the library
};

FakeFramework& fakeFramework();
