#include "vora/plugin_interface.h"

namespace {
VoraPluginInterface pluginInterface{&TriggerVoraThirdPartyTrackerEventCallbackFunc};
}

VoraPluginInterface* createVoraPluginInterface() { return &pluginInterface; }

void TriggerVoraThirdPartyTrackerEventCallbackFunc(const char* commandJson) { (void)commandJson; }
