#include "tools/receiver/answer_plan.h"

#include <cstdlib>

namespace tessavine_receiver {
namespace {

bool parseLong(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= low && value <= high;
}

// Splits "ZONE=REST" off; `zone` stays empty without a '='.
bool splitZone(const std::string& spec, std::string& zone, std::string& rest, std::string& error) {
    const auto equals = spec.find('=');
    if (equals == std::string::npos) {
        rest = spec;
        return true;
    }
    zone = spec.substr(0, equals);
    rest = spec.substr(equals + 1);
    if (!isZoneName(zone)) {
        error = "unknown zone \"" + zone + "\" (test, sandbox or live)";
        return false;
    }
    return true;
}

}  // namespace

bool isZoneName(const std::string& name) { return name == "test" || name == "sandbox" || name == "live"; }

bool AnswerPlan::addStatus(const std::string& spec, std::string& error) {
    std::string zone;
    std::string rest;
    if (!splitZone(spec, zone, rest, error)) return false;
    long code = 0;
    if (!parseLong(rest, 100, 599, code)) {
        error = "needs [ZONE=]CODE with CODE from 100 to 599, not \"" + spec + "\"";
        return false;
    }
    if (zone.empty()) status_ = static_cast<int>(code);
    else zoneStatus_[zone] = static_cast<int>(code);
    return true;
}

bool AnswerPlan::addFirst(const std::string& spec, std::string& error) {
    std::string zone;
    std::string rest;
    if (!splitZone(spec, zone, rest, error)) return false;
    const auto colon = rest.find(':');
    long count = 0;
    long code = 0;
    if (colon == std::string::npos || !parseLong(rest.substr(0, colon), 1, 1000000, count) ||
        !parseLong(rest.substr(colon + 1), 100, 599, code)) {
        error = "needs [ZONE=]N:CODE with N from 1 and CODE from 100 to 599, not \"" + spec + "\"";
        return false;
    }
    const First first{count, static_cast<int>(code)};
    if (zone.empty()) first_ = first;
    else zoneFirst_[zone] = first;
    return true;
}

int AnswerPlan::next(const std::string& zone) {
    const long number = ++answered_[zone];
    const auto first = zoneFirst_.find(zone);
    const std::optional<First> rule = first != zoneFirst_.end() ? std::optional<First>(first->second) : first_;
    if (rule && number <= rule->count) return rule->status;
    const auto status = zoneStatus_.find(zone);
    if (status != zoneStatus_.end()) return status->second;
    return status_.value_or(200);
}

std::string AnswerPlan::describe() const {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (first_) add("the first " + std::to_string(first_->count) + " of each zone " + std::to_string(first_->status));
    for (const auto& [zone, first] : zoneFirst_) {
        add("the first " + std::to_string(first.count) + " of " + zone + " " + std::to_string(first.status));
    }
    if (status_) add((text.empty() ? "every request " : "then ") + std::to_string(*status_));
    for (const auto& [zone, status] : zoneStatus_) add(zone + " " + std::to_string(status));
    return text.empty() ? text : "answering " + text;
}

}  // namespace tessavine_receiver
