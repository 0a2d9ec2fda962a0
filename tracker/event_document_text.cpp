#include "tracker/event_document_text.h"

#include <forward_list>
#include <map>
#include <string_view>
#include <vector>

#include "core/json_object_writer.h"
#include "core/json_value.h"
#include "vora/core/string_util.h"
#include "vora/platform/misc.h"

namespace VORA::Tracker {
namespace {

using Core::JsonValue;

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

// The goal merged with an object of extra goal attributes, straight from its
// text: printed by the library, its members are in name order and unique, so
// one pass over them finds where the goal's own members, "category" and
// "customAttributes" (unless there are none), go among them; an extra member
// of the same name wins and the own one is left out. False, with nothing
// written, when the text is not so ordered.
class MergedGoal {
public:
    explicit MergedGoal(const QueuedEvent& event) : event_(event) {
        own_[1].wanted = event.customAttributes != "null";
    }

    bool read() {
        const std::string_view extra = event_.extraGoalAttributes;
        if (extra.size() == 2 && extra[1] == '}') return true;  // {}
        // A name is read where it stands unless it has escapes; those are
        // read into buffers of their own, which stay readable.
        std::string_view previous;
        for (std::size_t at = 1; at < extra.size() && extra[at] == '"';) {
            const std::size_t nameEnd = valueEnd(extra, at);
            if (nameEnd == std::string_view::npos || nameEnd >= extra.size() || extra[nameEnd] != ':') return false;
            const std::size_t end = valueEnd(extra, nameEnd + 1);
            if (end == std::string_view::npos || end >= extra.size()) return false;
            std::string_view name = extra.substr(at + 1, nameEnd - at - 2);
            if (name.find('\\') != std::string_view::npos) {
                unescaped_.emplace_front();
                if (!unescapedName(name, unescaped_.front())) return false;
                name = unescaped_.front();
            }
            if (count_ > 0 && !(previous < name)) return false;
            place(name);
            add(Member{at, end, name.data(), name.size()});
            previous = name;
            if (extra[end] == '}') return end + 1 == extra.size();
            if (extra[end] != ',') return false;
            at = end + 1;
        }
        return false;
    }

    void write(Core::JsonObjectWriter& json) const {
        const std::string_view extra = event_.extraGoalAttributes;
        json.beginObject();
        for (std::size_t i = 0; i < count_; ++i) {
            writeOwn(json, i);
            const Member& member = memberAt(i);
            json.printedMember(std::string_view(member.name, member.nameSize),
                               extra.substr(member.start, member.end - member.start));
        }
        writeOwn(json, kAfterAll);
        json.endObject();
    }

private:
    static constexpr std::size_t kAfterAll = static_cast<std::size_t>(-1);
    static constexpr std::size_t kKept = 16;
    struct Member {
        std::size_t start;  // of its quoted name in the text
        std::size_t end;    // of its value
        const char* name;   // unescaped
        std::size_t nameSize;
    };
    struct Own {
        bool wanted = true;
        std::size_t before = kAfterAll;  // the extra member it goes before
        bool replaced = false;           // by an extra member of its name
    };

    // The own members that sort before `name`, the next extra member, go
    // before it.
    void place(std::string_view name) {
        static constexpr std::string_view kNames[] = {"category", "customAttributes"};
        for (int k = 0; k < 2; ++k) {
            Own& own = own_[k];
            if (own.before != kAfterAll || !own.wanted) continue;
            const int order = name.compare(kNames[k]);
            if (order < 0) return;
            own.before = count_;
            own.replaced = order == 0;
        }
    }
    void writeOwn(Core::JsonObjectWriter& json, std::size_t before) const {
        if (own_[0].before == before && !own_[0].replaced) json.key("category").string(event_.eventName);
        if (own_[1].wanted && own_[1].before == before && !own_[1].replaced) {
            json.key("customAttributes").printed(event_.customAttributes);
        }
    }
    void add(const Member& member) {
        if (count_ < kKept) {
            kept_[count_] = member;
        } else {
            more_.push_back(member);
        }
        ++count_;
    }
    const Member& memberAt(std::size_t i) const { return i < kKept ? kept_[i] : more_[i - kKept]; }

    const QueuedEvent& event_;
    Own own_[2];
    std::size_t count_ = 0;
    Member kept_[kKept];  // the first members; most goals have a few
    std::vector<Member> more_;
    std::forward_list<std::string> unescaped_;
};

// The same from the values, for extra goal attributes in any other order.
void writeRebuiltGoal(const QueuedEvent& event, Core::JsonObjectWriter& json) {
    // Names compare as bytes, the order a value's members are printed in.
    std::map<std::string, std::string> members;
    std::string quoted;
    JsonValue::appendQuoted(quoted, event.eventName);
    members["category"] = std::move(quoted);
    if (event.customAttributes != "null") members["customAttributes"] = event.customAttributes;
    const JsonValue extra = attributeValue(event.extraGoalAttributes);
    for (const auto& [name, value] : extra.members()) members[name] = value.dumpElement();
    json.beginObject();
    for (const auto& [name, text] : members) json.key(name).printed(text);
    json.endObject();
}

// The goal: "category", "customAttributes" unless there are none, and every
// member of an object of extra goal attributes, which wins over the two.
void writeGoal(const QueuedEvent& event, Core::JsonObjectWriter& json) {
    const bool extraObject = !event.extraGoalAttributes.empty() && event.extraGoalAttributes.front() == '{';
    if (!extraObject) {
        json.beginObject().key("category").string(event.eventName);
        if (event.customAttributes != "null") json.key("customAttributes").printed(event.customAttributes);
        json.endObject();
        return;
    }
    MergedGoal merged(event);
    if (merged.read()) {
        merged.write(json);
    } else {
        writeRebuiltGoal(event, json);
    }
}

}  // namespace

std::string eventDocumentText(const TessavineContext& context, const QueuedEvent& event) {
    std::string out;
    appendEventDocumentText(out, context, event);
    return out;
}

void appendEventDocumentText(std::string& out, const TessavineContext& context, const QueuedEvent& event) {
    const bool mac = Core::StringUtil::isEqual(Platform::Misc::getPlatform(), std::string("M"),
                                               Core::CaseSensitive);
    out.reserve(out.size() + event.eventName.size() + event.customAttributes.size() +
                event.extraGoalAttributes.size() + context.appId.size() * 3 + context.did.size() +
                context.deviceUUID.size() + 512);
    Core::JsonObjectWriter json(out);
    json.beginObject();
    json.key("appid").string(context.appId);
    json.key("body_data").beginObject();
    json.key("app").beginObject();
    json.key("packageName").string(context.appId);
    json.key("version").string(context.appVersion);
    json.endObject();
    json.key("device").beginObject();
    json.key("alias").beginObject();
    json.key("analyticsId").string(context.analyticsId);
    json.key("appId").string(context.appId);
    json.key("did").string(context.did);
    json.key("serverId").string(context.serverId);
    json.key("voraCountry").string(context.voraCountry);
    json.endObject();
    json.key("deviceUUID").string(context.deviceUUID);
    // The server knows two OS names only.
    json.key("osName").printed(mac ? std::string_view("\"macOS\"") : std::string_view("\"Windows\""));
    json.key("osVersion").string(Platform::Misc::getOsVersion());
    json.key("platform").string(context.launchPlatform);
    json.endObject();
    json.key("eventData").beginObject();
    json.key("goal");
    writeGoal(event, json);
    json.endObject();
    json.key("user").beginObject();
    json.key("externalUserID").string(context.externalUserID);
    json.endObject();
    json.endObject();
    json.endObject();
}

}  // namespace VORA::Tracker
