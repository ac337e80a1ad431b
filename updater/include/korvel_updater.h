/* The C interface the host application calls after loading korvel-updater.
 * Everything behind it runs on AppKit's main thread; only korvel_updater_start
 * may be called from any thread. */
#ifndef KORVEL_UPDATER_H
#define KORVEL_UPDATER_H

#include <stdbool.h>

#if defined(KORVEL_UPDATER_BUILDING)
#define KORVEL_UPDATER_EXPORT __attribute__((visibility("default")))
#else
#define KORVEL_UPDATER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Asked on the main thread, inside the application's terminate decision, to
 * save the user's work. Returns true when the work is saved (or nothing needed
 * saving) and the application may quit. Only the lowest bit of the returned
 * byte is looked at. It may run AppKit code. */
typedef bool (*korvel_updater_prepare_quit_fn)(void);

/* Queues the start sequence on the main queue and returns at once. Only the
 * first start that runs has an effect; its callback (which may be NULL) is the
 * one kept. */
KORVEL_UPDATER_EXPORT void korvel_updater_start(korvel_updater_prepare_quit_fn prepare_quit);

/* The current update status as UTF-8: "starting", "unconfigured", "idle",
 * "downloading", "ready" or "error: " followed by a description. The text lives
 * until the calling thread's current autorelease pool is drained; copy it. */
KORVEL_UPDATER_EXPORT const char* korvel_updater_status(void);

/* Asks the update framework for a background check; does nothing when the
 * bundle is not configured or the start sequence has not run. */
KORVEL_UPDATER_EXPORT void korvel_updater_check_background(void);

/* Installs a downloaded update now (the application restarts); does nothing
 * until the framework has announced one. */
KORVEL_UPDATER_EXPORT void korvel_updater_restart(void);

#ifdef __cplusplus
}
#endif

#endif
