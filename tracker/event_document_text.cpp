#include "tracker/event_document_text.h"

#include <map>

#include "core/json_value.h"
#include "vora/core/string_util.h"
#include "vora/platform/misc.h"

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

void appendMember(std::string& out, const char* name, const std::string& text) {
    out += '"';
    out += name;
    out += "\":";
    JsonValue::appendQuoted(out, text);
}

// The goal's members as texts, in name order: "category", "customAttributes"
// unless there are none, and every member of an object of extra goal
// attributes, which wins over the two.
std::string goalText(const QueuedEvent& event) {
    const bool extraObject = !event.extraGoalAttributes.empty() && event.extraGoalAttributes.front() == '{';
    const bool custom = event.customAttributes != "null";
    std::string goal;
    goal.reserve(event.eventName.size() + event.customAttributes.size() + event.extraGoalAttributes.size() + 48);
    if (!extraObject) {
        goal += "{\"category\":";
        JsonValue::appendQuoted(goal, event.eventName);
        if (custom) {
            goal += ",\"customAttributes\":";
            goal += event.customAttributes;
        }
        goal += '}';
        return goal;
    }
    // Names compare as bytes, the order a value's members are printed in.
    std::map<std::string, std::string> members;
    std::string quoted;
    JsonValue::appendQuoted(quoted, event.eventName);
    members["category"] = std::move(quoted);
    if (custom) members["customAttributes"] = event.customAttributes;
    const JsonValue extra = attributeValue(event.extraGoalAttributes);
    for (const auto& [name, value] : extra.members()) members[name] = value.dumpElement();
    goal += '{';
    bool first = true;
    for (const auto& [name, text] : members) {
        if (!first) goal += ',';
        first = false;
        JsonValue::appendQuoted(goal, name);
        goal += ':';
        goal += text;
    }
    goal += '}';
    return goal;
}

}  // namespace

std::string eventDocumentText(const TessavineContext& context, const QueuedEvent& event) {
    const std::string goal = goalText(event);
    const bool mac = Core::StringUtil::isEqual(Platform::Misc::getPlatform(), std::string("M"),
                                               Core::CaseSensitive);
    std::string out;
    out.reserve(goal.size() + 512);
    out += '{';
    appendMember(out, "appid", context.appId);
    out += ",\"body_data\":{\"app\":{";
    appendMember(out, "packageName", context.appId);
    out += ',';
    appendMember(out, "version", context.appVersion);
    out += "},\"device\":{\"alias\":{";
    appendMember(out, "analyticsId", context.analyticsId);
    out += ',';
    appendMember(out, "appId", context.appId);
    out += ',';
    appendMember(out, "did", context.did);
    out += ',';
    appendMember(out, "serverId", context.serverId);
    out += ',';
    appendMember(out, "voraCountry", context.voraCountry);
    out += "},";
    appendMember(out, "deviceUUID", context.deviceUUID);
    out += ',';
    appendMember(out, "osName", mac ? "macOS" : "Windows");
    out += ',';
    appendMember(out, "osVersion", Platform::Misc::getOsVersion());
    out += ',';
    appendMember(out, "platform", context.launchPlatform);
    out += "},\"eventData\":{\"goal\":";
    out += goal;
    out += "},\"user\":{";
    appendMember(out, "externalUserID", context.externalUserID);
    out += "}}}";
    return out;
}

}  // namespace VORA::Tracker
