#pragma once
// Conversions between the core's UTF-8 texts and NSString.
#import <Foundation/Foundation.h>

#include <string>
#include <string_view>

// An autoreleased NSString holding the UTF-8 `text`.
inline NSString* KorvelNSString(std::string_view text) {
  NSString* string = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return [string autorelease];
}

// The UTF-8 text of `string`; empty for nil.
inline std::string KorvelUTF8(NSString* string) {
  const char* bytes = [string UTF8String];
  return bytes == NULL ? std::string() : std::string(bytes);
}
