#include "tracker/command_dispatch.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "core/text_to_number.h"
#include "tracker/document_nesting.h"
#include "tracker/tessavine_account_data.h"
#include "tracker/tessavine_revenue_data.h"
#include "tracker/tessavine_tracker.h"
#include "vora/core/string_util.h"

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

// A string member, or empty text when it is absent or of another kind.
// Made once: names this long would cost every event an allocation each, and
// the short ones a copy.
struct CommandNames {
    const std::string event = "event";
    const std::string body = "body";
    const std::string eventName = "eventName";
    const std::string customAttributes = "customAttributes";
    const std::string moduleSpecificAttributes = "moduleSpecificAttributes";
    // The attributes of an event are only ever printed (into the queue): they
    // are printed straight from the parse, never built as a tree.
    const std::vector<std::string> printed = {"customAttributes", "moduleSpecificAttributes"};
};

// Trivially destructible, so no static destructor takes the names away from
// a command still running.
std::atomic<CommandNames*> madeNames{nullptr};

const CommandNames& commandNames() {
    if (CommandNames* names = madeNames.load(std::memory_order_acquire)) return *names;
    auto made = std::make_unique<CommandNames>();
    CommandNames* expected = nullptr;
    if (madeNames.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

std::string stringMember(const JsonValue& object, const std::string& name) {
    const JsonValue* member = object.find(name);
    return member != nullptr ? member->asString() : std::string();
}

// A member of any kind, or `absent` when there is none. Handed on by
// reference: the attributes are printed once, when they are queued, and never
// copied as a tree.
const JsonValue& anyMember(const JsonValue& object, const std::string& name,
                           const JsonValue& absent) {
    const JsonValue* member = object.find(name);
    return member != nullptr ? *member : absent;
}

// The low 32 bits of an integer, read as signed.
std::int32_t low32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::int32_t readZoneType(const JsonValue& config) {
    if (!config.contains("zoneType")) return 2;
    const JsonValue& zone = config.at("zoneType");
    if (zone.type() == JsonType::Int64) return low32(zone.asInt64());
    if (zone.type() == JsonType::String) return Core::textToInt32(zone.asString());
    return 2;
}

void readInitTrackerBody(const JsonValue& body, std::size_t) {
    const bool hasConfig = body.contains("config") && body.at("config").type() == JsonType::Object;
    const JsonValue& config = hasConfig ? body.at("config") : body;
    TessavineTracker::instance().initTracker(
        stringMember(body, "did"), stringMember(config, "appId"), stringMember(config, "appVersion"),
        readZoneType(config), stringMember(body, "analyticsId"), stringMember(body, "serverId"),
        stringMember(body, "voraCountry"), stringMember(body, "platform"), settingsFromConfig(config));
}

void readSetCommonContextBody(const JsonValue& body, std::size_t) {
    TessavineTracker::instance().setCommonContext(
        stringMember(body, "did"), stringMember(body, "appId"), stringMember(body, "analyticsId"),
        stringMember(body, "serverId"), stringMember(body, "voraCountry"));
}

void readSendEventBody(const JsonValue& body, std::size_t messageSize) {
    const CommandNames& names = commandNames();
    const std::string& eventName = names.eventName;
    const std::string& customAttributes = names.customAttributes;
    const std::string& moduleSpecificAttributes = names.moduleSpecificAttributes;
    const JsonValue none;
    const JsonValue& custom = anyMember(body, customAttributes, none);
    const JsonValue& extra = anyMember(body, moduleSpecificAttributes, none);
    // An event whose request nobody could read is refused here, where the
    // host can still be told, rather than sent and lost.
    if (canNestTooDeep(messageSize) &&
        documentNesting(custom.dumpElement(), extra.dumpElement()) > JsonValue::kMaxDepth) {
        throw std::invalid_argument(nestedTooDeepLine(stringMember(body, eventName)));
    }
    TessavineTracker::instance().sendEvent(stringMember(body, eventName), custom, extra);
}

void readRevenueBody(const JsonValue& body, std::size_t) {
    const std::string eventName = stringMember(body, "eventName");
    if (eventName.empty() || !body.contains("data")) return;
    const JsonValue& data = body.at("data");

    TessavineRevenueData revenue;
    if (data.contains("itemCount") && data.at("itemCount").type() == JsonType::Int64) {
        revenue.itemCount = low32(data.at("itemCount").asInt64());
    }
    revenue.pid = stringMember(data, "pid");
    revenue.price = Core::textToFloat(stringMember(data, "price"));
    revenue.title = stringMember(data, "title");
    revenue.currency = stringMember(data, "currency");
    revenue.refId = stringMember(data, "refId");
    TessavineTracker::instance().sendRevenueEvent(eventName, revenue);
}

void readAccountBody(const JsonValue& body, std::size_t) {
    TessavineTracker& tracker = TessavineTracker::instance();
    if (body.contains("data")) {
        auto account = std::make_shared<TessavineAccountData>();
        account->accountId = stringMember(body.at("data"), "accountId");
        tracker.setAccountData(account);
    }
    tracker.successSignIn();
}

void signOut(const JsonValue&, std::size_t) { TessavineTracker::instance().successSignOut(); }

void readConsentBody(const JsonValue& body, std::size_t) {
    TessavineTracker::instance().setConsent(stringMember(body, "consent"));
}

struct Command {
    const char* name;
    bool bodyRequired;
    // `messageSize`: of the whole command, which bounds how deep it nests.
    void (*run)(const JsonValue& body, std::size_t messageSize);
};

// Walked in order; the first exact, case-sensitive match wins.
const Command kCommands[] = {
    {"InitTracker", true, &readInitTrackerBody},
    {"SetCommonContext", true, &readSetCommonContextBody},
    {"SendEvent", true, &readSendEventBody},
    {"SendRevenueEvent", true, &readRevenueBody},
    {"SuccessSignIn", true, &readAccountBody},
    {"SuccessSignOut", false, &signOut},
    {"PlayerChange", true, &readAccountBody},
    {"SetConsent", true, &readConsentBody},
};

}  // namespace

std::map<std::string, std::string> settingsFromConfig(const JsonValue& config) {
    constexpr std::string_view prefix = "win:";
    std::map<std::string, std::string> settings;
    for (const auto& [name, value] : config.members()) {
        if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            settings[name.substr(prefix.size())] = value.asString();
        }
    }
    return settings;
}

void releaseCommandNames() { delete madeNames.exchange(nullptr); }

void dispatchCommand(const std::string& message) {
    const JsonValue root = JsonValue::parsePrinted(message, commandNames().printed);
    const std::string name = stringMember(root, commandNames().event);
    for (const Command& command : kCommands) {
        if (!Core::StringUtil::isEqual(name, command.name, Core::CaseSensitive)) continue;
        const JsonValue* body = root.find(commandNames().body);
        if (command.bodyRequired && body == nullptr) return;
        // The body is handed over by reference: copying it would cost every
        // command a deep copy on the host's thread.
        const JsonValue noBody;
        command.run(body != nullptr ? *body : noBody, message.size());
        return;
    }
}

}  // namespace VORA::Tracker
