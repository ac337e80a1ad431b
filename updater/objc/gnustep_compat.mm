// The GNUstep side of gnustep_compat.h; built only when building against GNUstep.
#include "gnustep_compat.h"

// The items currently hidden. They are retained while hidden, so that a freed
// item's address, reused by a new item, can never read as hidden. Main thread only.
static NSMutableArray* hiddenMenuItems() {
  static NSMutableArray* items = [[NSMutableArray alloc] init];
  return items;
}

@implementation NSMenuItem (KorvelHiddenFlag)

- (BOOL)isHidden {
  return [hiddenMenuItems() indexOfObjectIdenticalTo:self] != NSNotFound;
}

- (void)setHidden:(BOOL)hidden {
  NSMutableArray* items = hiddenMenuItems();
  NSUInteger index = [items indexOfObjectIdenticalTo:self];
  if (hidden && index == NSNotFound) [items addObject:self];
  if (!hidden && index != NSNotFound) [items removeObjectAtIndex:index];
}

@end

// Holds the copied work until the main thread has run it.
@interface KorvelMainQueueWork : NSObject {
 @private
  void (^work_)(void);
}
- (id)initWithWork:(void (^)(void))work;
- (void)run;
@end

@implementation KorvelMainQueueWork

- (id)initWithWork:(void (^)(void))work {
  if ((self = [super init]) != nil) work_ = Block_copy(work);
  return self;
}

- (void)dealloc {
  Block_release(work_);
  [super dealloc];
}

- (void)run {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  work_();
  [pool drain];
}

@end

void KorvelEnqueueOnMainQueue(void (^work)(void)) {
  KorvelMainQueueWork* item = [[KorvelMainQueueWork alloc] initWithWork:work];
  // The run loop retains the target until the selector has been performed.
  [item performSelectorOnMainThread:@selector(run) withObject:nil waitUntilDone:NO];
  [item release];
}
