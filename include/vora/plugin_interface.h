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

// Switches the plug-in's core log on (any value but 0) or off (0): the
// switch VORA::Core::Logger::LogSetting::setUseVoraCoreLog sets, for a host
// that cannot call C++. The log is off at load unless the environment holds
// TESSAVINE_LOG=1 then; every event the plug-in sends switches it on again.
// Failures of a command are written whatever the switch says.
VORA_API void tessavineTrackerSetLog(int on);

#ifdef __cplusplus
}  // extern "C"

// Handles one NUL-terminated JSON command; never throws, returns nothing.
// A C++ name: a C host calls it through the record's triggerEventCallback.
VORA_API void TriggerVoraThirdPartyTrackerEventCallbackFunc(const char* commandJson);
#endif
