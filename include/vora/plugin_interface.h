// What a host needs to drive the tracker plug-in: load the library, call
// createVoraPluginInterface, then hand one JSON command text at a time to
// triggerEventCallback.
#pragma once

#include "vora/export.h"

extern "C" {

struct VoraPluginInterface {
    void (*triggerEventCallback)(const char* commandJson);
};

VORA_API VoraPluginInterface* createVoraPluginInterface();

}  // extern "C"

// Handles one NUL-terminated JSON command; never throws, returns nothing.
VORA_API void TriggerVoraThirdPartyTrackerEventCallbackFunc(const char* commandJson);
