#pragma once
// Application delegates of the three shapes the quit guard meets. Each own
// applicationShouldTerminate: answers `delegateReply`.
#include "gnustep_compat.h"

// Defines applicationShouldTerminate: itself.
@interface OwnTerminateDelegate : NSObject
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
@end

// Defines it for its subclasses.
@interface BaseDelegate : NSObject
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
@end

// Inherits it from BaseDelegate.
@interface InheritingDelegate : BaseDelegate
@end

// Another user of BaseDelegate's implementation, never the application delegate.
@interface SiblingDelegate : BaseDelegate
@end

// Neither defines nor inherits it.
@interface PlainDelegate : NSObject
@end
