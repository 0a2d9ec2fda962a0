#include "tracker/queued_event.h"

#include <cstddef>
#include <string>
#include <utility>

namespace VORA::Tracker {

namespace {

// Attributes reach the queue from commands (at most JsonValue::kMaxDepth deep
// in all) and from the backup file (a few levels more): twice that depth
// reads back whatever either could have put in.
constexpr int kAttributeMaxDepth = 2 * Core::JsonValue::kMaxDepth;

// The compact text of an attribute value with no more room than it needs,
// as such texts may be held for long. A command's attribute is held printed
// and comes in one piece, in a buffer of its size; one built as a tree grows
// while it is printed and gives its slack back. A few bytes of slack are not
// worth a copy.
constexpr std::size_t kSlackKept = 16;

std::string attributeText(const Core::JsonValue& value) {
    std::string text = value.dumpElement();
    if (text.capacity() - text.size() > kSlackKept) text.shrink_to_fit();
    return text;
}

}  // namespace

QueuedEvent makeQueuedEvent(std::int64_t timestamp, std::string eventName,
                            const Core::JsonValue& customAttributes,
                            const Core::JsonValue& extraGoalAttributes) {
    QueuedEvent event;
    event.timestamp = timestamp;
    event.eventName = std::move(eventName);
    event.customAttributes = attributeText(customAttributes);
    event.extraGoalAttributes = attributeText(extraGoalAttributes);
    return event;
}

Core::JsonValue attributeValue(const std::string& text) {
    return Core::JsonValue::parseElement(text, kAttributeMaxDepth);
}

}  // namespace VORA::Tracker

