#include "test_delegates.h"

#include "host.h"

@implementation OwnTerminateDelegate
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  return delegateReply;
}
@end

@implementation BaseDelegate
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  return delegateReply;
}
@end

@implementation InheritingDelegate
@end

@implementation SiblingDelegate
@end

@implementation PlainDelegate
@end
