// Binds the update framework through a class that the loading process
// supplies: the class named by KORVEL_UPDATER_FRAMEWORK_CLASS, adopting
// KorvelFrameworkSupplier. The class is looked up when the controller is
// created, so the library itself links against no framework.
#include "framework_binding.h"
#include "gnustep_compat.h"

#ifndef KORVEL_UPDATER_FRAMEWORK_CLASS
#error "KORVEL_UPDATER_FRAMEWORK_CLASS names the class that supplies the update framework"
#endif

id<KorvelFrameworkController> KorvelCreateFrameworkController(id<KorvelUpdaterDelegate> delegate, NSError** error) {
  Class supplier = NSClassFromString(@KORVEL_UPDATER_FRAMEWORK_CLASS);
  if (supplier == Nil || ![supplier respondsToSelector:@selector(controllerWithUpdaterDelegate:)]) {
    if (error != NULL) {
      NSDictionary* info = [NSDictionary dictionaryWithObject:@"The update framework is not available in this application"
                                                       forKey:NSLocalizedDescriptionKey];
      *error = [NSError errorWithDomain:@"KorvelUpdater" code:1 userInfo:info];
    }
    return nil;
  }
  return [[(Class<KorvelFrameworkSupplier>)supplier controllerWithUpdaterDelegate:delegate] retain];
}
