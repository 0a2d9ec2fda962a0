// One ordinary event waiting in the send queue.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_value.h"

namespace VORA::Tracker {

struct QueuedEvent {
    // Milliseconds since 1970-01-01 00:00 UTC, taken when the event was
    // queued. Never sent: it only ages events read back from the backup file.
    std::int64_t timestamp = 0;
    std::string eventName;  // empty: not an event, never sent
    Core::JsonValue customAttributes;
    Core::JsonValue extraGoalAttributes;
};

}  // namespace VORA::Tracker
