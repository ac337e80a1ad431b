// The update framework's own class, selector and protocol names for the host
// binding (framework_binding_host.mm): Sparkle 2, which a host application
// ships in Contents/Frameworks. Only public names of its headers appear here.
#define KORVEL_FRAMEWORK_CONTROLLER_CLASS "SPUStandardUpdaterController"
#define KORVEL_FRAMEWORK_CONTROLLER_INIT "initWithStartingUpdater:updaterDelegate:userDriverDelegate:"
#define KORVEL_FRAMEWORK_CONTROLLER_UPDATER "updater"
#define KORVEL_FRAMEWORK_USER_CHECK "checkForUpdates:"
#define KORVEL_FRAMEWORK_START_UPDATER "startUpdater:"
#define KORVEL_FRAMEWORK_BACKGROUND_CHECK "checkForUpdatesInBackground"
#define KORVEL_FRAMEWORK_CAN_CHECK "canCheckForUpdates"
#define KORVEL_FRAMEWORK_AUTOMATIC_CHECKS "automaticallyChecksForUpdates"
#define KORVEL_FRAMEWORK_SET_AUTOMATIC_CHECKS "setAutomaticallyChecksForUpdates:"
#define KORVEL_FRAMEWORK_AUTOMATIC_DOWNLOADS "automaticallyDownloadsUpdates"
#define KORVEL_FRAMEWORK_SET_AUTOMATIC_DOWNLOADS "setAutomaticallyDownloadsUpdates:"
// 2.6.4's updater has no such selector; its settings object has.
#define KORVEL_FRAMEWORK_ALLOWS_AUTOMATIC_UPDATES "allowsAutomaticUpdates"
#define KORVEL_FRAMEWORK_SETTINGS_CLASS "SPUUpdaterSettings"
#define KORVEL_FRAMEWORK_SETTINGS_INIT "initWithHostBundle:"
#define KORVEL_FRAMEWORK_DELEGATE_PROTOCOL "SPUUpdaterDelegate"
#define KORVEL_FRAMEWORK_FOUND_VALID_UPDATE "updater:didFindValidUpdate:"
#define KORVEL_FRAMEWORK_WILL_INSTALL_ON_QUIT "updater:willInstallUpdateOnQuit:immediateInstallationBlock:"
#define KORVEL_FRAMEWORK_ABORTED_WITH_ERROR "updater:didAbortWithError:"
#define KORVEL_FRAMEWORK_FINISHED_UPDATE_CYCLE "updater:didFinishUpdateCycleForUpdateCheck:error:"
