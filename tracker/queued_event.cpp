#include "tracker/queued_event.h"

#include <utility>

namespace VORA::Tracker {

namespace {

// Attributes reach the queue from commands (at most JsonValue::kMaxDepth deep
// in all) and from the backup file (a few levels more): twice that depth
// reads back whatever either could have put in.
constexpr int kAttributeMaxDepth = 2 * Core::JsonValue::kMaxDepth;

}  // namespace

QueuedEvent makeQueuedEvent(std::int64_t timestamp, std::string eventName,
                            const Core::JsonValue& customAttributes,
                            const Core::JsonValue& extraGoalAttributes) {
    QueuedEvent event;
    event.timestamp = timestamp;
    event.eventName = std::move(eventName);
    // Printed into one scratch buffer and copied out at their exact sizes:
    // fewer allocations than growing each text, and no slack left in texts
    // that may be held for long.
    std::string scratch;
    scratch.reserve(512);
    customAttributes.dumpElementTo(scratch);
    event.customAttributes.assign(scratch);
    scratch.clear();
    extraGoalAttributes.dumpElementTo(scratch);
    event.extraGoalAttributes.assign(scratch);
    return event;
}

Core::JsonValue attributeValue(const std::string& text) {
    return Core::JsonValue::parseElement(text, kAttributeMaxDepth);
}

}  // namespace VORA::Tracker

