#include "tracker/event_document_text.h"

#include <map>
#include <string_view>

#include "core/json_value.h"
#include "vora/core/string_util.h"
#include "vora/platform/misc.h"

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

// A piece of the document's fixed text.
template <std::size_t N>
void appendLiteral(std::string& out, const char (&text)[N]) {
    out.append(text, N - 1);
}

// Where one JSON value of compact text ends: the text is JSON the library
// printed, so only strings and nesting need following. npos when it runs out.
std::size_t valueEnd(std::string_view text, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            if (i >= text.size()) return std::string_view::npos;
            if (depth == 0) return i + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;  // the end of a number or literal
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return depth == 0 ? text.size() : std::string_view::npos;
}

// A member name as printed (between its quotes) back as its bytes, for the
// escapes the printer writes; false for any other.
bool unescapedName(std::string_view printed, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] != '\\') {
            name += printed[i];
            continue;
        }
        if (++i >= printed.size()) return false;
        switch (printed[i]) {
            case '"': name += '"'; break;
            case '\\': name += '\\'; break;
            case 'b': name += '\b'; break;
            case 'f': name += '\f'; break;
            case 'n': name += '\n'; break;
            case 'r': name += '\r'; break;
            case 't': name += '\t'; break;
            case 'u': {
                // Only control characters are written as \u00XX.
                if (i + 4 >= printed.size() || printed.compare(i + 1, 2, "00") != 0) return false;
                unsigned value = 0;
                for (std::size_t k = i + 3; k <= i + 4; ++k) {
                    const char h = printed[k];
                    const unsigned digit = h >= '0' && h <= '9' ? static_cast<unsigned>(h - '0')
                                           : h >= 'a' && h <= 'f' ? static_cast<unsigned>(h - 'a' + 10)
                                           : 16;
                    if (digit == 16) return false;
                    value = value * 16 + digit;
                }
                if (value >= 0x20) return false;
                name += static_cast<char>(value);
                i += 4;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// The goal's own members, "category" and "customAttributes" (unless there
// are none), written into the goal in their name order.
class OwnMembers {
public:
    OwnMembers(const QueuedEvent& event) : event_(event), custom_(event.customAttributes != "null") {}

    // Writes those that sort before `name`; one of the same name is dropped:
    // the extra goal attribute wins.
    void writeBefore(std::string_view name, std::string& goal, bool& first) {
        if (next_ == 0) {
            const int order = name.compare("category");
            if (order < 0) return;
            if (order > 0) writeCategory(goal, first);
            next_ = 1;
            if (order == 0) return;
        }
        if (next_ == 1) {
            if (!custom_) {
                next_ = 2;
                return;
            }
            const int order = name.compare("customAttributes");
            if (order < 0) return;
            if (order > 0) writeCustom(goal, first);
            next_ = 2;
        }
    }
    void writeRest(std::string& goal, bool& first) {
        if (next_ == 0) writeCategory(goal, first);
        if (next_ <= 1 && custom_) writeCustom(goal, first);
        next_ = 2;
    }

private:
    static void separate(std::string& goal, bool& first) {
        if (!first) goal += ',';
        first = false;
    }
    void writeCategory(std::string& goal, bool& first) {
        separate(goal, first);
        goal += "\"category\":";
        JsonValue::appendQuoted(goal, event_.eventName);
    }
    void writeCustom(std::string& goal, bool& first) {
        separate(goal, first);
        goal += "\"customAttributes\":";
        goal += event_.customAttributes;
    }

    const QueuedEvent& event_;
    const bool custom_;
    int next_ = 0;  // 0: category, 1: customAttributes, 2: none left
};

// The goal merged with an object of extra goal attributes, straight from its
// text: printed by the library, its members are in name order and unique, so
// one pass over them places the goal's own members. False (the goal text then
// undone) when the text is not so ordered.
bool appendMergedGoal(const QueuedEvent& event, std::string& goal) {
    const std::size_t start = goal.size();
    const std::string_view extra = event.extraGoalAttributes;
    OwnMembers own(event);
    // A name is read where it stands unless it has escapes; those are read
    // into one of two buffers in turn, so the one before stays readable.
    std::string unescaped[2];
    int buffer = 0;
    std::string_view previous;
    bool first = true;  // of the goal's members
    bool seen = false;  // an extra member
    bool ordered = extra.size() == 2 && extra[1] == '}';  // {}
    goal += '{';
    for (std::size_t at = 1; !ordered && at < extra.size() && extra[at] == '"';) {
        const std::size_t nameEnd = valueEnd(extra, at);
        if (nameEnd == std::string_view::npos || nameEnd >= extra.size() || extra[nameEnd] != ':') break;
        const std::size_t end = valueEnd(extra, nameEnd + 1);
        if (end == std::string_view::npos || end >= extra.size()) break;
        std::string_view name = extra.substr(at + 1, nameEnd - at - 2);
        if (name.find('\\') != std::string_view::npos) {
            if (!unescapedName(name, unescaped[buffer])) break;
            name = unescaped[buffer];
            buffer ^= 1;
        }
        if (seen && !(previous < name)) break;
        seen = true;
        own.writeBefore(name, goal, first);
        if (!first) goal += ',';
        first = false;
        goal.append(extra, at, end - at);
        previous = name;
        if (extra[end] == '}') {
            ordered = end + 1 == extra.size();
            break;
        }
        if (extra[end] != ',') break;
        at = end + 1;
    }
    if (!ordered) {
        goal.resize(start);
        return false;
    }
    own.writeRest(goal, first);
    goal += '}';
    return true;
}

// The same from the values, for extra goal attributes in any other order.
void appendRebuiltGoal(const QueuedEvent& event, std::string& goal) {
    // Names compare as bytes, the order a value's members are printed in.
    std::map<std::string, std::string> members;
    std::string quoted;
    JsonValue::appendQuoted(quoted, event.eventName);
    members["category"] = std::move(quoted);
    if (event.customAttributes != "null") members["customAttributes"] = event.customAttributes;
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
}

// The goal: "category", "customAttributes" unless there are none, and every
// member of an object of extra goal attributes, which wins over the two.
void appendGoal(const QueuedEvent& event, std::string& goal) {
    const bool extraObject = !event.extraGoalAttributes.empty() && event.extraGoalAttributes.front() == '{';
    if (!extraObject) {
        goal += "{\"category\":";
        JsonValue::appendQuoted(goal, event.eventName);
        if (event.customAttributes != "null") {
            goal += ",\"customAttributes\":";
            goal += event.customAttributes;
        }
        goal += '}';
        return;
    }
    if (!appendMergedGoal(event, goal)) appendRebuiltGoal(event, goal);
}

}  // namespace

std::string eventDocumentText(const TessavineContext& context, const QueuedEvent& event) {
    const bool mac = Core::StringUtil::isEqual(Platform::Misc::getPlatform(), std::string("M"),
                                               Core::CaseSensitive);
    // Each text goes between the quotes the fixed pieces around it end and
    // begin with.
    const auto text = [](std::string& out, const std::string& value) { JsonValue::appendEscaped(out, value); };
    std::string out;
    out.reserve(event.eventName.size() + event.customAttributes.size() + event.extraGoalAttributes.size() +
                context.appId.size() * 3 + context.did.size() + context.deviceUUID.size() + 512);
    // Members in name order, as a value of the same body prints them.
    appendLiteral(out, "{\"appid\":\"");
    text(out, context.appId);
    appendLiteral(out, "\",\"body_data\":{\"app\":{\"packageName\":\"");
    text(out, context.appId);
    appendLiteral(out, "\",\"version\":\"");
    text(out, context.appVersion);
    appendLiteral(out, "\"},\"device\":{\"alias\":{\"analyticsId\":\"");
    text(out, context.analyticsId);
    appendLiteral(out, "\",\"appId\":\"");
    text(out, context.appId);
    appendLiteral(out, "\",\"did\":\"");
    text(out, context.did);
    appendLiteral(out, "\",\"serverId\":\"");
    text(out, context.serverId);
    appendLiteral(out, "\",\"voraCountry\":\"");
    text(out, context.voraCountry);
    appendLiteral(out, "\"},\"deviceUUID\":\"");
    text(out, context.deviceUUID);
    if (mac) {
        appendLiteral(out, "\",\"osName\":\"macOS\",\"osVersion\":\"");
    } else {
        appendLiteral(out, "\",\"osName\":\"Windows\",\"osVersion\":\"");
    }
    text(out, Platform::Misc::getOsVersion());
    appendLiteral(out, "\",\"platform\":\"");
    text(out, context.launchPlatform);
    appendLiteral(out, "\"},\"eventData\":{\"goal\":");
    appendGoal(event, out);
    appendLiteral(out, "},\"user\":{\"externalUserID\":\"");
    text(out, context.externalUserID);
    appendLiteral(out, "\"}}}");
    return out;
}

}  // namespace VORA::Tracker
