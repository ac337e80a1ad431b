#pragma once
// The update items in the host's application menu.
#include "core/update_menu.hpp"
#include "gnustep_compat.h"

@class KorvelUpdater;

// Inserts the four update items and a separator into the application menu
// (the submenu of the main menu's first item), with `target` as their target,
// and stores the restart item in `target`. Without an application menu
// nothing is inserted.
void KorvelInsertUpdateMenuItems(KorvelUpdater* target);

// The selector of each update action, and back; any other selector is `other`.
SEL KorvelSelectorForAction(korvel::updater::MenuAction action);
korvel::updater::MenuAction KorvelActionForSelector(SEL selector);
