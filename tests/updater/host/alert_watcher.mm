#include "alert_watcher.h"

#include "gnustep_compat.h"

static std::vector<ShownAlert>& shownAlerts() {
  static std::vector<ShownAlert> alerts;
  return alerts;
}

// The alert window last dismissed, compared by address only. Its modal session
// can outlive the dismissal by a timer tick (the loop ends at the next event),
// so seeing it again means the same alert, until takeShownAlerts starts a new
// round (the next alert may reuse the freed window's address).
static void* dismissedWindow = nullptr;

static void postWakeUpEvent() {
  // The modal loop looks at its stop request only once an event arrives.
  [NSApp postEvent:[NSEvent otherEventWithType:NSApplicationDefined
                                      location:NSZeroPoint
                                 modifierFlags:0
                                     timestamp:0
                                  windowNumber:0
                                       context:nil
                                       subtype:0
                                         data1:0
                                         data2:0]
           atStart:NO];
}

static void collect(NSView* view, ShownAlert& alert, NSMutableArray* buttons) {
  if ([view isKindOfClass:[NSTextField class]]) {
    NSString* text = [(NSTextField*)view stringValue];
    if ([text length] > 0) alert.texts.push_back([text UTF8String]);
  }
  if ([view isKindOfClass:[NSButton class]]) [buttons addObject:view];
  for (NSView* subview in [view subviews]) collect(subview, alert, buttons);
}

@interface KorvelAlertDismisser : NSObject
- (void)dismiss:(NSTimer*)timer;
@end

@implementation KorvelAlertDismisser

- (void)dismiss:(NSTimer*)timer {
  (void)timer;
  NSWindow* window = [NSApp modalWindow];
  if (window == nil) return;
  if ((void*)window == dismissedWindow) {
    postWakeUpEvent();
    return;
  }
  dismissedWindow = (void*)window;
  ShownAlert alert;
  NSMutableArray* buttons = [NSMutableArray array];
  collect([window contentView], alert, buttons);
  shownAlerts().push_back(alert);
  NSButton* defaultButton = nil;
  for (NSButton* button in buttons) {
    if ([[button keyEquivalent] isEqualToString:@"\r"]) defaultButton = button;
  }
  if (defaultButton != nil) {
    // The button's own action, as a click sends it. (A simulated click would
    // first hold the highlight for a while inside this same modal session.)
    [NSApp sendAction:[defaultButton action] to:[defaultButton target] from:defaultButton];
  } else {
    [NSApp stopModal];
  }
  postWakeUpEvent();
}

@end

void watchAlerts() {
  KorvelAlertDismisser* dismisser = [[KorvelAlertDismisser alloc] init];
  NSTimer* timer = [NSTimer timerWithTimeInterval:0.02 target:dismisser selector:@selector(dismiss:) userInfo:nil repeats:YES];
  [[NSRunLoop currentRunLoop] addTimer:timer forMode:NSModalPanelRunLoopMode];
  [dismisser release];
}

std::vector<ShownAlert> takeShownAlerts() {
  dismissedWindow = nullptr;
  std::vector<ShownAlert> alerts;
  alerts.swap(shownAlerts());
  return alerts;
}
