// The deferral settings of InitTracker: which moment opens the gate, which
// events wait behind it, for how long at most and how many.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VORA::Tracker {

enum DeferGate : int {
    INIT = 0,
    SIGNIN = 1,
};

enum DeferScopeMode : int {
    INCLUDE = 0,
    ALL = 1,
    NONE = 2,
};

struct DeferConfig {
    DeferGate gate = INIT;
    DeferScopeMode scope = NONE;
    std::vector<std::string> eventList;  // upper-cased names held under INCLUDE
    std::int32_t sendTimeout = -1;       // seconds; 0 or less: no limit
    std::int32_t queueMax = -1;          // 0 or less: no limit
};

// Reads "DeferSendUntilGate", "DeferScope", "DeferEventList",
// "DeferSendTimeout" and "DeferQueueMax". Unknown texts keep the default
// silently; numbers that do not convert keep it and are logged.
DeferConfig parseDeferConfig(const std::map<std::string, std::string>& settings);

// Whether an event goes to the deferred lane rather than the ready lane.
bool isDeferred(const std::string& eventName, bool gateOpen, DeferScopeMode scope,
                const std::vector<std::string>& eventList);

}  // namespace VORA::Tracker
