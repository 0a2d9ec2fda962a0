#include "tracker/queued_event.h"

#include <charconv>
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

namespace VORA::Tracker {
namespace {

using Core::JsonValue;

void appendDigits(std::string& text, std::int64_t value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

// The purchase as the backup file stores it: the fields of the command's
// "data", the price as the number that is sent.
void appendRevenue(std::string& text, const TessavineRevenueData& revenue) {
    JsonValue json = JsonValue::makeObject();
    json["itemCount"] = JsonValue(static_cast<std::int64_t>(revenue.itemCount));
    json["pid"] = JsonValue(revenue.pid);
    json["price"] = JsonValue(static_cast<double>(revenue.price));
    json["title"] = JsonValue(revenue.title);
    json["currency"] = JsonValue(revenue.currency);
    json["refId"] = JsonValue(revenue.refId);
    text += json.dump();
}

}  // namespace

void appendBackupEntry(std::string& text, const QueuedEvent& event) {
    // The attributes are compact JSON already, so the object is put together
    // from its pieces, members in name order as JsonValue::dump lists them.
    text += "{\"customAttributes\":";
    text += event.customAttributes;
    text += ",\"eventName\":";
    JsonValue::appendQuoted(text, event.eventName);
    if (!event.account.empty()) {
        text += ",\"externalUserID\":";
        JsonValue::appendQuoted(text, event.account);
    }
    text += ",\"extraGoalAttributes\":";
    text += event.extraGoalAttributes;
    if (event.revenue) {
        text += ",\"revenue\":";
        appendRevenue(text, *event.revenue);
    }
    text += ",\"timestamp\":";
    appendDigits(text, event.timestamp);
    text += '}';
}

std::size_t backupEntrySize(const QueuedEvent& event) {
    // Exact, so that a file within the limit is never refused by its reader.
    constexpr std::size_t kFraming = sizeof("{\"customAttributes\":") - 1 + sizeof(",\"eventName\":") - 1 +
                                     sizeof(",\"extraGoalAttributes\":") - 1 + sizeof(",\"timestamp\":") - 1 +
                                     sizeof("},") - 1;
    char digits[24];
    const std::size_t timestamp =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, event.timestamp).ptr - digits);
    std::size_t size = kFraming + timestamp + JsonValue::quotedSize(event.eventName) +
                       event.customAttributes.size() + event.extraGoalAttributes.size();
    if (!event.account.empty()) {
        size += sizeof(",\"externalUserID\":") - 1 + JsonValue::quotedSize(event.account);
    }
    if (event.revenue) {
        std::string revenue;
        appendRevenue(revenue, *event.revenue);
        size += sizeof(",\"revenue\":") - 1 + revenue.size();
    }
    return size;
}

}  // namespace VORA::Tracker
