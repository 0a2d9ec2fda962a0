// Holds ordinary events behind the deferral gate, queues them for the worker
// that sends them, and keeps unsent ones in the backup file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/json_value.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

class TessavineSendEventHandler {
public:
    TessavineSendEventHandler(std::weak_ptr<SharedContext> context,
                              const std::map<std::string, std::string>& settings);
    ~TessavineSendEventHandler();
    TessavineSendEventHandler(const TessavineSendEventHandler&) = delete;
    TessavineSendEventHandler& operator=(const TessavineSendEventHandler&) = delete;

    void start();
    void queueEvent(const std::string& eventName, const Core::JsonValue& customAttributes,
                    const Core::JsonValue& extraGoalAttributes);
    void onSignIn();
    bool closeGate();
};

}  // namespace VORA::Tracker
