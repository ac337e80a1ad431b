#pragma once
// The single seam between the bridge and an implementation of the update
// framework. Each build compiles exactly one binding file, chosen by
// KORVEL_UPDATER_FRAMEWORK_BINDING: framework_binding_runtime.mm binds a class
// the loading process supplies; framework_binding_host.mm binds the framework
// shipped inside the host application. Nothing else in the bridge differs
// between the two.
#import "update_framework.h"

// Creates the framework's standard controller: updater not started, `delegate`
// as updater delegate, no user-driver delegate. Returns an owned controller,
// or nil with `*error` set when this process offers no framework to bind.
id<KorvelFrameworkController> KorvelCreateFrameworkController(id<KorvelUpdaterDelegate> delegate, NSError** error);
