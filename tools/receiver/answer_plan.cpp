/*
 * Turns the rehearsal options into a status for each request. addStatus and addFirst parse the
 * text and store a rule, either for one zone or for all of them; next() counts a zone's requests
 * and picks the rule that applies, and describe() resolves the rules the same way for the banner.
 * A zone's own rule replaces the common rule of the same kind, and without a rule the answer is
 * 200.
 */
#include "tools/receiver/answer_plan.h"

#include <cstdlib>
#include <vector>

namespace tessavine_receiver {
namespace {

bool parseLong(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // A number too large for long comes back as LONG_MAX or LONG_MIN, which the callers' ranges
    // exclude. Trailing text such as "503x" leaves end before the terminator and fails.
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= low && value <= high;
}

// Splits "ZONE=REST" off; `zone` stays empty without a '='.
bool splitZone(const std::string& given, std::string& zone, std::string& rest, std::string& error) {
    const auto equals = given.find('=');
    if (equals == std::string::npos) {
        rest = given;
        return true;
    }
    zone = given.substr(0, equals);
    rest = given.substr(equals + 1);
    // "=503" gives an empty zone and fails here, so an empty zone after success means that no '='
    // was given.
    if (!isZoneName(zone)) {
        error = "unknown zone \"" + zone + "\" (test, sandbox or live)";
        return false;
    }
    return true;
}

}  // namespace

bool isZoneName(const std::string& name) { return name == "test" || name == "sandbox" || name == "live"; }

bool AnswerPlan::addStatus(const std::string& given, std::string& error) {
    std::string zone;
    std::string rest;
    if (!splitZone(given, zone, rest, error)) return false;
    long code = 0;
    if (!parseLong(rest, 100, 599, code)) {
        error = "needs [ZONE=]CODE with CODE from 100 to 599, not \"" + given + "\"";
        return false;
    }
    // Giving the option again for the same zone replaces the earlier value.
    if (zone.empty()) status_ = static_cast<int>(code);
    else zoneStatus_[zone] = static_cast<int>(code);
    return true;
}

bool AnswerPlan::addFirst(const std::string& given, std::string& error) {
    std::string zone;
    std::string rest;
    if (!splitZone(given, zone, rest, error)) return false;
    const auto colon = rest.find(':');
    long count = 0;
    long code = 0;
    if (colon == std::string::npos || !parseLong(rest.substr(0, colon), 1, 1000000, count) ||
        !parseLong(rest.substr(colon + 1), 100, 599, code)) {
        error = "needs [ZONE=]N:CODE with N from 1 and CODE from 100 to 599, not \"" + given + "\"";
        return false;
    }
    const First first{count, static_cast<int>(code)};
    if (zone.empty()) first_ = first;
    else zoneFirst_[zone] = first;
    return true;
}

int AnswerPlan::next(const std::string& zone) {
    // Counted even when no rule applies. A zone not seen before starts at 0, so its first request
    // is number 1.
    const long number = ++answered_[zone];
    const auto first = zoneFirst_.find(zone);
    // With "2:503" and "live=500", live answers 503, 503, then 500, while test answers 503, 503,
    // then 200.
    const std::optional<First> rule = first != zoneFirst_.end() ? std::optional<First>(first->second) : first_;
    if (rule && number <= rule->count) return rule->status;
    const auto status = zoneStatus_.find(zone);
    if (status != zoneStatus_.end()) return status->second;
    return status_.value_or(200);
}

std::string AnswerPlan::describe() const {
    std::vector<std::string> zones;
    // The empty name stands for every zone; it cannot clash with a stored key, since splitZone
    // refuses an empty zone.
    if (status_ || first_) zones.push_back("");
    for (const auto& entry : zoneFirst_) zones.push_back(entry.first);
    for (const auto& entry : zoneStatus_) {
        if (zoneFirst_.count(entry.first) == 0) zones.push_back(entry.first);
    }
    std::string text;
    for (const std::string& zone : zones) {
        const auto first = zoneFirst_.find(zone);
        // Must choose as next() does, or the banner would announce other answers. "2:503" with
        // "live=500" reads "answers: every zone the first 2 with 503, then 200; live the first 2
        // with 503, then 500".
        const std::optional<First> rule = first != zoneFirst_.end() ? std::optional<First>(first->second) : first_;
        const auto status = zoneStatus_.find(zone);
        const int then = status != zoneStatus_.end() ? status->second : status_.value_or(200);
        text += (text.empty() ? "answers: " : "; ") + (zone.empty() ? std::string("every zone") : zone) + " ";
        if (rule) text += "the first " + std::to_string(rule->count) + " with " + std::to_string(rule->status) + ", then ";
        text += std::to_string(then);
    }
    return text;
}

}  // namespace tessavine_receiver
