#include "update_menu.h"

#include "ns_text.h"
#include "updater_object.h"

using korvel::updater::MenuAction;

SEL KorvelSelectorForAction(MenuAction action) {
  switch (action) {
    case MenuAction::check:
      return @selector(check:);
    case MenuAction::toggleChecks:
      return @selector(toggleChecks:);
    case MenuAction::toggleInstallation:
      return @selector(toggleInstallation:);
    case MenuAction::restart:
      return @selector(restart:);
    case MenuAction::other:
      break;
  }
  return NULL;
}

MenuAction KorvelActionForSelector(SEL selector) {
  if (selector == NULL) return MenuAction::other;
  for (MenuAction action : {MenuAction::check, MenuAction::toggleChecks, MenuAction::toggleInstallation,
                            MenuAction::restart}) {
    if (sel_isEqual(selector, KorvelSelectorForAction(action))) return action;
  }
  return MenuAction::other;
}

static NSMenu* applicationMenu() {
  NSMenu* mainMenu = [NSApp mainMenu];
  // An empty main menu has no first item; asking it for one would raise.
  if (mainMenu == nil || [mainMenu numberOfItems] == 0) return nil;
  return [[mainMenu itemAtIndex:0] submenu];
}

void KorvelInsertUpdateMenuItems(KorvelUpdater* target) {
  NSMenu* menu = applicationMenu();
  if (menu == nil) return;
  NSInteger index = static_cast<NSInteger>(korvel::updater::insertionIndex(static_cast<std::size_t>([menu numberOfItems])));
  for (const korvel::updater::UpdateMenuItem& entry : korvel::updater::updateMenuItems) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:KorvelNSString(entry.title)
                                                  action:KorvelSelectorForAction(entry.action)
                                           keyEquivalent:@""];
    [item setTarget:target];
    [menu insertItem:item atIndex:index++];
    if (entry.hidden) [item setHidden:YES];
    if (entry.action == MenuAction::restart) [target setRestartItem:item];
    [item release];
  }
  [menu insertItem:[NSMenuItem separatorItem] atIndex:index];
}
