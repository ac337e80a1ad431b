#pragma once
// Dismisses every modal alert as soon as it shows, recording its texts, so
// that the library's real runModal calls never block a test.
#include <string>
#include <vector>

struct ShownAlert {
  std::vector<std::string> texts;  // the alert window's text fields, in view order
};

// Starts watching; from then on each modal session is recorded and ended by
// pressing its default button.
void watchAlerts();

// The alerts shown since the last call, and clears the record. Between two
// calls, each alert window counts once.
std::vector<ShownAlert> takeShownAlerts();
