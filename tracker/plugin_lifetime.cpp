// The one place that orders the process-wide state of the plug-in. Everything
// else that lives for the whole process is either created on first use and
// destroyed from here, or trivially destructible, so nothing depends on the
// order in which the compiler runs static destructors across files.
#include "core/http/http_client.h"
#include "core/timer_scheduler.h"
#include "platform/debug_output.h"
#include "platform/module_lifetime.h"
#include "platform/platform_shutdown.h"
#include "tracker/log_switch.h"
#include "tracker/command_dispatch.h"
#include "tracker/host_calls.h"
#include "tracker/tessavine_tracker.h"

namespace {

// The process ends with the library loaded and every other thread already
// ended by the system (Windows): what the tracker holds goes to the backup
// file from this thread. The threads' objects are left as they are.
void atProcessExit() { VORA::Tracker::TessavineTracker::saveBackupAtProcessExit(); }

class PluginLifetime {
public:
    // At load: no thread is started here.
    PluginLifetime() {
        VORA::Platform::DebugOutput::initialize();
        VORA::Tracker::readLogSwitchAtLoad();
        VORA::Core::HTTPClient::globalInit();
        VORA::Platform::ModuleLifetime::setProcessExitHandler(&atProcessExit);
    }

    // At unload, strictly in this order:
    ~PluginLifetime() {
        // After atProcessExit the threads this order would stop and join are
        // gone, some perhaps in the middle of holding a lock: everything is
        // left to the system on purpose (libcurl's global clean-up included).
        if (VORA::Platform::ModuleLifetime::processIsExiting()) return;
        // exit() while host threads are still inside the plug-in: they run
        // until the process ends, so nothing they use is torn down; what is
        // queued goes to the store's log now.
        if (VORA::Tracker::hostCallsInProgress() > 0) {
            VORA::Tracker::TessavineTracker::flushAtExit();
            return;
        }
        // 0. The platform layer's own threads (the IPC receiver): the host's
        //    callback they run may still call into the tracker.
        VORA::Platform::shutdown();
        // 1. The tracker facade: the handler's worker sends what is sendable
        //    (so the HTTP client must still be alive), its timers stop, and
        //    the store folds what is left into the plain file. Then the names
        //    commands are read by, as no command runs any more.
        VORA::Tracker::TessavineTracker::destroyInstance();
        VORA::Tracker::releaseCommandNames();
        // 2. The timer scheduler, then its thread pool.
        VORA::Core::TimerScheduler::shutdown();
        // 3. The HTTP client and its multi worker.
        VORA::Core::HTTPClient::destroyInstance();
        // 4. libcurl's global clean-up.
        VORA::Core::HTTPClient::globalCleanup();
        // 5. The debug output, last, so every step above could still log.
        VORA::Platform::DebugOutput::shutdown();
    }
};

PluginLifetime lifetime;

}  // namespace
