#include <exception>
#include <string>

#include "platform/module_lifetime.h"
#include "tracker/command_dispatch.h"
#include "tracker/host_calls.h"
#include "vora/core/logger.h"
#include "vora/plugin_interface.h"

namespace {

// Constant-initialised and never freed: every request gets the same address.
VoraPluginInterface pluginInterface{&TriggerVoraThirdPartyTrackerEventCallbackFunc};

// A refused command or a failed init is written whatever the core-log switch
// says: the switch goes on at the first send, which a failed init never
// reaches, and the host has no other way to learn of the failure.
void logFailure(const char* what) {
    try {
        VORA::Core::Logger::Log(std::string(what), true);
    } catch (...) {
        // Nothing may reach the host, not even a failure to report a failure.
    }
}

}  // namespace

VoraPluginInterface* createVoraPluginInterface() { return &pluginInterface; }

void TriggerVoraThirdPartyTrackerEventCallbackFunc(const char* commandJson) {
    if (commandJson == nullptr) return;
    const VORA::Tracker::HostCall counted;
    // A command may start the worker, timer and HTTP threads, which must not
    // be waited for under the loader lock: from here on the library stays
    // until the process ends (Windows; nothing on Linux).
    VORA::Platform::ModuleLifetime::keepLoadedUntilProcessExit();
    try {
        VORA::Tracker::dispatchCommand(std::string(commandJson));
    } catch (const std::exception& e) {
        logFailure(e.what());
    } catch (...) {
        // An exception crossing into the host would end the game.
    }
}
