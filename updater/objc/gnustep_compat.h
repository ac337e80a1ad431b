#pragma once
// AppKit as the bridge uses it, on macOS and under GNUstep (which stands in
// for AppKit where there is no macOS). Every GNUstep difference is met here
// and in gnustep_compat.mm, nowhere else. The other files are written for
// AppKit in a form both accept: manual retain/release, declared instance
// variables with @synthesize, selectors compared with sel_isEqual (under
// GNUstep, selectors from different modules are distinct pointers), blocks
// copied and released with Block_copy/Block_release and never sent messages
// (GNUstep's blocks are not objects), and main-queue work through
// KorvelEnqueueOnMainQueue.
#import <AppKit/AppKit.h>
#include <Block.h>
#include <objc/runtime.h>

#if defined(GNUSTEP)

// GNUstep's AppKit has validation through NSMenuValidation but lacks the
// protocol name AppKit uses today.
@protocol NSMenuItemValidation <NSObject>
- (BOOL)validateMenuItem:(NSMenuItem*)menuItem;
@end

// GNUstep's menu items have no hidden flag. This records it, so the bridge and
// its tests see the same state as under AppKit; GNUstep still draws the item.
@interface NSMenuItem (KorvelHiddenFlag)
- (BOOL)isHidden;
- (void)setHidden:(BOOL)hidden;
@end

// There is no libdispatch with GNUstep here: the work is performed by the
// main thread's run loop instead, in the order it was queued from any thread,
// as the main queue keeps it (gnustep_compat.mm).
void KorvelEnqueueOnMainQueue(void (^work)(void));

#else

#include <dispatch/dispatch.h>

static inline void KorvelEnqueueOnMainQueue(void (^work)(void)) { dispatch_async(dispatch_get_main_queue(), work); }

#endif
