#include "alerts.h"

#include "gnustep_compat.h"
#include "ns_text.h"

void KorvelRunAlert(const korvel::updater::AlertText& text) {
  NSAlert* alert = [[NSAlert alloc] init];
  [alert setMessageText:KorvelNSString(text.message)];
  [alert setInformativeText:KorvelNSString(text.informative)];
  [alert runModal];
  [alert release];
}
