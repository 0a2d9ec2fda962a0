// What a host needs to drive the tracker plug-in: load the library, call
// createVoraPluginInterface, then hand one JSON command text at a time to
// triggerEventCallback. A C host compiles this header as well as a C++ one.
#pragma once

#include "vora/export.h"
#include "vora/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VoraPluginInterface {
    void (*triggerEventCallback)(const char* commandJson);
} VoraPluginInterface;

VORA_API VoraPluginInterface* createVoraPluginInterface(void);

#ifdef __cplusplus
}  // extern "C"

// Handles one NUL-terminated JSON command; never throws, returns nothing.
// A C++ name: a C host calls it through the record's triggerEventCallback.
VORA_API void TriggerVoraThirdPartyTrackerEventCallbackFunc(const char* commandJson);
#endif
