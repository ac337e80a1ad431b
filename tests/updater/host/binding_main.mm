// The host binding's own tests run in a plain process: no application, no
// display, the fake framework linked in as a host links the real one.
#include <unistd.h>

#include <gtest/gtest.h>

#include "gnustep_compat.h"

int main(int argc, char** argv) {
  alarm(60);  // nothing here may hang
  testing::InitGoogleTest(&argc, argv);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  int result = RUN_ALL_TESTS();
  [pool drain];
  return result;
}
