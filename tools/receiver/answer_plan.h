// Which status the receiver answers each attribution request with, so a team
// can rehearse failures: one status for every zone or per zone, and "the
// first N requests with CODE" before that.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tessavine_receiver {

class AnswerPlan {
public:
    // "CODE" for every zone, or "ZONE=CODE". False, with `error` set, when
    // the text is malformed or names no known zone.
    bool addStatus(const std::string& given, std::string& error);
    // "N:CODE" (each zone counts its own requests), or "ZONE=N:CODE".
    bool addFirst(const std::string& given, std::string& error);

    // The status for the next attribution request of `zone`; counts it.
    int next(const std::string& zone);

    // One line for the start-up banner; empty when every answer is 200.
    std::string describe() const;

private:
    struct First {
        long count;
        int status;
    };

    std::optional<int> status_;
    std::map<std::string, int> zoneStatus_;
    std::optional<First> first_;
    std::map<std::string, First> zoneFirst_;
    std::map<std::string, long> answered_;
};

// The names the receiver gives the three server zones.
bool isZoneName(const std::string& name);

}  // namespace tessavine_receiver
