#pragma once
// How both fake frameworks record a call: its selector, and for a setter the
// value given as 0 or 1, in the order the calls were made.
#import <Foundation/Foundation.h>

#include <string>
#include <vector>

inline BOOL recordSetter(std::vector<std::string>& calls, const char* selector, BOOL on) {
  calls.push_back(std::string(selector) + (on ? "1" : "0"));
  return on;
}
