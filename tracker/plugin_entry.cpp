#include <exception>
#include <string>

#include "tracker/command_dispatch.h"
#include "vora/core/logger.h"
#include "vora/plugin_interface.h"

namespace {

// Constant-initialised and never freed: every request gets the same address.
VoraPluginInterface pluginInterface{&TriggerVoraThirdPartyTrackerEventCallbackFunc};

void logFailure(const char* what) {
    try {
        VORA::Core::Logger::Log(std::string(what));
    } catch (...) {
        // Nothing may reach the host, not even a failure to report a failure.
    }
}

}  // namespace

VoraPluginInterface* createVoraPluginInterface() { return &pluginInterface; }

void TriggerVoraThirdPartyTrackerEventCallbackFunc(const char* commandJson) {
    if (commandJson == nullptr) return;
    try {
        VORA::Tracker::dispatchCommand(std::string(commandJson));
    } catch (const std::exception& e) {
        logFailure(e.what());
    } catch (...) {
        // An exception crossing into the host would end the game.
    }
}
