#pragma once
// The bridge's alerts: plain NSAlerts with AppKit's default single button,
// shown modally on the main thread. Which button dismissed them is not asked.
#include "core/alert_texts.hpp"

void KorvelRunAlert(const korvel::updater::AlertText& text);
