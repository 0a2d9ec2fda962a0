#include "tools/host/command_lint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/text_to_number.h"
#include "tools/receiver/json_depth.h"

namespace tessavine_host {
namespace {

using nlohmann::json;

// The plug-in's commands, in the order it compares them.
constexpr const char* kCommands[] = {
    "InitTracker", "SetCommonContext", "SendEvent", "SendRevenueEvent", "SuccessSignIn", "SuccessSignOut",
    "PlayerChange", "SetConsent",
};


// The cast matters: std::tolower() is undefined for a negative char, which bytes above 127 are
// where char is signed.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Edit distance, letter case aside: "initTracker" is nearest to "InitTracker".
std::size_t distance(const std::string& a, const std::string& b) {
    const std::string x = lower(a);
    const std::string y = lower(b);
    // One row of the edit table is enough: before round i, row[j] is the distance from the first i
    // - 1 letters of x to the first j of y. The start row is for an empty x: j insertions.
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        // `diagonal` keeps the previous row's value at j - 1, which row[j - 1] has already lost.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// Gives the first of equally near commands, and gives one however far off the name is.
const char* nearestCommand(const std::string& name) {
    const char* nearest = kCommands[0];
    std::size_t best = distance(name, nearest);
    for (const char* command : kCommands) {
        const std::size_t d = distance(name, command);
        if (d < best) {
            best = d;
            nearest = command;
        }
    }
    return nearest;
}

// Letter case counts here, unlike in distance(): "sendEvent" is unknown, and the finding then
// suggests "SendEvent", at distance 0.
bool isCommand(const std::string& name) {
    return std::any_of(std::begin(kCommands), std::end(kCommands),
                       [&](const char* command) { return name == command; });
}

// A member's value as it appears in the command, for the finding: compact,
// and cut short when long.
std::string shown(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // At most 40 bytes come out: the first 37 and three dots.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// Null means absent, or that `object` is no object at all; a member that is JSON null gives a real
// pointer. The pointer is good only while `object` lives.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

bool isNonEmptyText(const json* value) {
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Where "InitTracker" reads "appId", "appVersion" and "zoneType": "config"
// when it is an object, else the body itself.
const json& configSource(const json& body) {
    const json* config = member(body, "config");
    return config != nullptr && config->is_object() ? *config : body;
}

// What is wrong with a "zoneType", or nothing; `fails` when the init fails
// because of it.
std::string zoneTypeFinding(const json& zone, bool& fails) {
    fails = false;
    if (zone.is_number_integer()) return {};
    if (!zone.is_string()) {
        return "\"zoneType\" " + shown(zone) + " is not an integer: the plug-in uses zone 2 (live)";
    }
    const std::string& text = zone.get_ref<const std::string&>();
    std::int32_t value = 0;
    try {
        // The core's own conversion, so the lint accepts and refuses the same texts and can quote
        // its error.
        value = VORA::Core::textToInt32(text);
    } catch (const std::exception& error) {
        fails = true;
        return "\"zoneType\" " + shown(zone) + " is not integer text: the init fails (\"" + error.what() + "\")";
    }
    // Read, but not as it stands: " 1", "1.0", "1 live".
    const std::size_t digitsFrom = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // The size test is needed because all_of() is true for an empty range, which a lone "+" would
    // leave. "-5" is plain: its sign is skipped and the rest is digits.
    const bool plain = text.size() > digitsFrom && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digitsFrom),
                                                               text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (plain) return {};
    return "\"zoneType\" " + shown(zone) + " is not integer text: the plug-in reads it as " + std::to_string(value);
}

// What a command before the first successful "InitTracker" comes to.
const char* beforeInitOutcome(const std::string& name) {
    if (name == "SetCommonContext") return "the next \"InitTracker\" overwrites all it sets";
    if (name == "SuccessSignIn" || name == "PlayerChange") {
        return "the plug-in has no handler yet: its sign-in event is dropped";
    }
    if (name == "SuccessSignOut") return "the plug-in has no handler yet: its sign-out event is dropped";
    return "the plug-in has no handler yet and drops it";
}

using Find = std::function<void(const std::string&)>;

// The findings of an "InitTracker"; why the plug-in fails it, or empty
// when it succeeds.
std::string initFailure(const json& body, bool hasBody, const Find& find) {
    const json& config = configSource(body);
    // Compares addresses: configSource() returns `body` itself when there is no usable "config".
    const bool hasConfig = &config != &body;
    for (const char* key : {"appId", "appVersion", "zoneType"}) {
        if (member(body, key) == nullptr) continue;
        find(std::string("\"") + key + "\" is outside \"config\": " +
             (hasConfig ? "the plug-in reads it only from \"config\" and ignores this one"
                        : "the plug-in takes it from the body only because there is no \"config\" object"));
    }
    bool zoneFails = false;
    if (const json* zone = member(config, "zoneType")) {
        const std::string finding = zoneTypeFinding(*zone, zoneFails);
        if (!finding.empty()) find(finding);
    }
    // The first reason that holds is the one returned; check() does not report it at once but adds
    // it to the findings of later commands that needed the init.
    if (!hasBody) return "it has no \"body\"";
    if (zoneFails) return "its \"zoneType\" is not integer text";
    if (!isNonEmptyText(member(body, "did"))) return "its \"did\" is empty";
    return {};
}

// What the plug-in makes of a purchase's "price" text, when it is not a
// plain number; empty when it is.
std::string priceFinding(const json* price) {
    if (price == nullptr) return "the purchase has no \"price\": the plug-in drops it (\"invalid stof argument\")";
    if (price->is_number()) {
        return "\"price\" " + shown(*price) + " is a JSON number: the plug-in takes only text (\"price\":\"" +
               shown(*price) + "\") and drops the purchase (\"invalid stof argument\")";
    }
    const std::string text = price->is_string() ? price->get<std::string>() : std::string();
    float value = 0;
    try {
        value = VORA::Core::textToFloat(text);
    } catch (const std::out_of_range& error) {
        return "\"price\" " + shown(*price) + " is beyond the float range: the plug-in drops the purchase (\"" +
               error.what() + "\")";
    } catch (const std::exception& error) {
        return "\"price\" " + shown(*price) + " is not a number: the plug-in drops the purchase (\"" + error.what() +
               "\")";
    }
    if (!std::isfinite(value)) {
        return "\"price\" " + shown(*price) + " is not a finite number: the plug-in posts the price as null";
    }
    return {};
}

void checkPurchase(const json& body, const Find& find) {
    const json* data = member(body, "data");
    if (data == nullptr || !data->is_object()) return;
    if (const std::string finding = priceFinding(member(*data, "price")); !finding.empty()) find(finding);
    if (const json* count = member(*data, "itemCount"); count != nullptr && !count->is_number_integer()) {
        find("\"itemCount\" " + shown(*count) + " is not an integer: the plug-in sends 0");
    }
    for (const char* key : {"currency", "pid"}) {
        if (!isNonEmptyText(member(*data, key))) {
            find(std::string("the purchase has no \"") + key + "\" text: the plug-in sends it empty");
        }
    }
}

void checkAccount(const json& body, const Find& find) {
    const json* data = member(body, "data");
    if (member(body, "accountId") != nullptr) {
        find(data != nullptr
                 ? "\"accountId\" is outside \"data\": the plug-in reads the account only from \"data\""
                 : "\"accountId\" is outside \"data\": the plug-in ignores it and keeps the stored account");
    }
    // Any "data" sets the account: without an "accountId" text, to nothing.
    if (data != nullptr) {
        const json* account = member(*data, "accountId");
        if (account == nullptr || !account->is_string()) {
            find(
                "\"data\" has no \"accountId\" text: the plug-in makes the account empty (without \"data\" "
                "it keeps the stored one)");
        }
    }
}

// "SetCommonContext" sets all five fields every time: one it is not given
// is cleared.
void checkCommonContext(const json& body, const Find& find) {
    std::string missing;
    for (const char* key : {"did", "appId", "analyticsId", "serverId", "voraCountry"}) {
        const json* value = member(body, key);
        if (value != nullptr && value->is_string()) continue;
        missing += (missing.empty() ? "\"" : ", \"") + std::string(key) + "\"";
    }
    if (!missing.empty()) {
        find("\"SetCommonContext\" gives no " + missing + " text: the plug-in clears each field it is not given");
    }
}

// The consent words, as the plug-in reads them: trimmed, any case.
bool isConsentWord(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text == "GRANTED" || text == "PENDING" || text == "DENIED";
}

// A choice the plug-in does not know stops all sending: a typo must not send.
void checkConsent(const json* value, const char* where, const Find& find) {
    if (value == nullptr) return;
    if (value->is_string() && isConsentWord(value->get<std::string>())) return;
    find(std::string(where) + " " + shown(*value) +
         " is not GRANTED, PENDING or DENIED: the plug-in takes it as PENDING and sends nothing");
}

// Where the parser of the message stopped and why, without the text it
// quotes (which may be the whole line).
std::string parseErrorPlace(const std::string& what) {
    std::string text = what;
    const auto at = text.find("parse error at ");
    if (at != std::string::npos) text = text.substr(at + 15);
    const auto quoted = text.find("; last read");
    if (quoted != std::string::npos) text.resize(quoted);
    if (text.size() > 120) text = text.substr(0, 117) + "...";
    return text;
}

// A line that is not JSON may be a misspelt script word.
std::string misspeltSleep(const std::string& command) {
    const std::string word = command.substr(0, std::min(command.find_first_of(" \t"), std::size_t{9}));
    if (word.empty() || word.size() > 8 || !std::isalpha(static_cast<unsigned char>(word[0]))) return {};
    return distance(word, "sleep") <= 2 ? " (\"sleep SECONDS\" waits)" : "";
}

}  // namespace

std::vector<std::string> CommandLint::check(const std::string& command, int lineNumber) {
    std::vector<std::string> findings;
    const std::string prefix = "lint: line " + std::to_string(lineNumber) + ": ";
    auto find = [&](const std::string& text) { findings.push_back(prefix + text); };

    // Text the plug-in cannot parse, or a top level that is not an object,
    // runs no command there; only with the core log on does it say so.
    // Nesting is measured before parsing, so that a hostile line cannot
    // exhaust the host's stack either.
    if (tessavine_receiver::nestedDeeperThan(command)) {
        find("nested deeper than " + std::to_string(tessavine_receiver::kMaxNesting) +
             " levels: the plug-in refuses the text and runs no command");
        return findings;
    }
    json root;
    try {
        root = json::parse(command);
    } catch (const json::exception& error) {
        find("not JSON (" + parseErrorPlace(error.what()) + "): the plug-in runs no command" + misspeltSleep(command));
        return findings;
    }
    if (!root.is_object()) {
        find("the command is not a JSON object: the plug-in ignores it");
        return findings;
    }

    const json* event = member(root, "event");
    if (event == nullptr || !event->is_string()) {
        find("no command name (\"event\" is missing or not a text): the plug-in ignores the command");
        return findings;
    }
    const std::string& name = event->get_ref<const std::string&>();
    if (!isCommand(name)) {
        find("unknown command \"" + name + "\" (nearest known: \"" + nearestCommand(name) +
             "\"): the plug-in ignores it");
        return findings;
    }

    static const json kNoBody = json::object();
    const json* bodyMember = member(root, "body");
    const json& body = bodyMember != nullptr ? *bodyMember : kNoBody;

    // Every command but the sign-out needs a "body", of any kind.
    if (bodyMember == nullptr && name != "SuccessSignOut") {
        find("\"" + name + "\" has no \"body\": the plug-in ignores the command");
    }

    // A choice before the init is stored, and that init takes it.
    if (name != "InitTracker" && name != "SendRevenueEvent" && name != "SetConsent" && !initialized_) {
        find("\"" + name + "\" before a successful \"InitTracker\": " + beforeInitOutcome(name) +
             (failedInit_.empty() ? "" : " (" + failedInit_ + ")"));
    }

    if (name == "InitTracker") {
        checkConsent(member(configSource(body), "win:Consent"), "\"win:Consent\"", find);
        const std::string failure = initFailure(body, bodyMember != nullptr, find);
        if (failure.empty()) {
            initialized_ = true;
        } else if (!initialized_) {
            failedInit_ = "the \"InitTracker\" of line " + std::to_string(lineNumber) + " failed: " + failure;
        }
    } else if (name == "SendRevenueEvent") {
        checkPurchase(body, find);
    } else if (name == "SuccessSignIn" || name == "PlayerChange") {
        checkAccount(body, find);
    } else if (name == "SetCommonContext" && bodyMember != nullptr) {
        checkCommonContext(body, find);
    } else if (name == "SetConsent" && bodyMember != nullptr) {
        const json* consent = member(body, "consent");
        if (consent == nullptr) {
            find("\"SetConsent\" has no \"consent\": the plug-in takes it as PENDING and sends nothing");
        } else {
            checkConsent(consent, "\"consent\"", find);
        }
    }
    return findings;
}

}  // namespace tessavine_host
