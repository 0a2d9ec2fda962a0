/*
 * Turns the text settings of InitTracker into a DeferConfig, then answers for one event at a time
 * whether it must wait. Parsing starts from the struct's defaults and overwrites a field only when
 * its setting is present and usable. Setting values and event names go through the same
 * upper-casing, so matching ignores the caller's letter case. Nothing is kept between calls: the
 * caller holds the config and passes the gate's state in.
 */
#include "tracker/defer_config.h"

#include <algorithm>
#include <exception>

#include "core/text_to_number.h"
#include "vora/core/logger.h"
#include "vora/core/string_util.h"

namespace VORA::Tracker {
namespace {

using Core::StringUtil;

// Plain arrays: constant-initialised, nothing to destroy at unload.
struct GateName {
    const char* text;
    DeferGate value;
};
// Entries must be upper case, since lookUp compares exactly against upper-cased text.
constexpr GateName kGateNames[] = {{"INIT", INIT}, {"SIGNIN", SIGNIN}};

struct ScopeName {
    const char* text;
    DeferScopeMode value;
};
constexpr ScopeName kScopeNames[] = {{"INCLUDE", INCLUDE}, {"ALL", ALL}, {"NONE", NONE}};

std::string upperCase(std::string text) {
    StringUtil::changeLetterCase(text, StringUtil::Upper);
    return text;
}

template <typename Entry, std::size_t N, typename Value>
void lookUp(const Entry (&table)[N], const std::string& text, Value& into) {
    for (const Entry& entry : table) {
        if (text == entry.text) {
            into = entry.value;
            return;
        }
    }
}

// Converts a number setting; a failure is logged and leaves `into` alone.
void readCapped(const std::string& key, const std::string& value, std::int32_t cap,
                std::int32_t& into) {
    try {
        // Only the upper end is limited: with a cap of 86400, "100000" becomes 86400 while "-5"
        // stays -5, which means no limit. If the conversion throws, the assignment never happens.
        into = std::min(Core::textToInt32(value), cap);
    } catch (const std::exception& e) {
        Core::Logger::Log(key + " parsing error: " + e.what() + " (value: " + value + ")");
    }
}

}  // namespace

DeferConfig parseDeferConfig(const std::map<std::string, std::string>& settings) {
    DeferConfig config;
    auto found = settings.find("DeferSendUntilGate");
    if (found != settings.end()) lookUp(kGateNames, upperCase(found->second), config.gate);

    found = settings.find("DeferScope");
    if (found != settings.end()) lookUp(kScopeNames, upperCase(found->second), config.scope);

    found = settings.find("DeferEventList");
    // Needs the scope parsed above, so DeferScope must be read first; under ALL or NONE the list
    // stays empty.
    if (found != settings.end() && config.scope == INCLUDE) {
        // n commas give n + 1 pieces, empty ones included.
        const std::string list = upperCase(found->second);
        std::size_t begin = 0;
        for (;;) {
            // "a,,b" gives "A", "" and "B"; an empty setting gives one empty piece.
            const std::size_t comma = list.find(',', begin);
            std::string piece = list.substr(begin, comma == std::string::npos ? std::string::npos
                                                                               : comma - begin);
            StringUtil::trimString(piece);
            config.eventList.push_back(std::move(piece));
            if (comma == std::string::npos) break;
            begin = comma + 1;
        }
    }

    found = settings.find("DeferSendTimeout");
    if (found != settings.end()) readCapped("DeferSendTimeout", found->second, 86400, config.sendTimeout);

    found = settings.find("DeferQueueMax");
    if (found != settings.end()) readCapped("DeferQueueMax", found->second, 1000, config.queueMax);
    return config;
}

bool isDeferred(const std::string& eventName, bool gateOpen, DeferScopeMode scope,
                const std::vector<std::string>& eventList) {
    // An open gate overrides every scope, so this test comes first.
    if (gateOpen) return false;
    if (scope == ALL) return true;
    if (scope != INCLUDE) return false;
    const std::string name = upperCase(eventName);
    return std::find(eventList.begin(), eventList.end(), name) != eventList.end();
}

}  // namespace VORA::Tracker
