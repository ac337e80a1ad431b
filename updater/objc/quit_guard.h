#pragma once
// The quit guard in front of the application delegate's applicationShouldTerminate:.
#include "core/start_once.hpp"

// Replaces the implementation of applicationShouldTerminate: as the
// delegate's class resolves it (its own or inherited), for every object using
// that implementation, and keeps `prepareQuit` for it. Without a delegate, or
// when its class has no such method, nothing is installed and `prepareQuit`
// is never called.
void KorvelInstallQuitGuard(korvel::updater::PrepareQuit prepareQuit);
