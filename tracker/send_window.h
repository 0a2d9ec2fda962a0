// How many requests the worker may have in flight at once, and which events
// must go alone.
#pragma once

#include <map>
#include <string>

#include "tracker/queued_event.h"

namespace VORA::Tracker {

constexpr int kLargestSendWindow = 8;

// "SendWindow": 1 to kLargestSendWindow; 1, the default, sends strictly one
// request at a time. Larger values are read as the largest, smaller ones as
// 1; a value that is no number is logged as the other number settings are
// ("SendWindow parsing error: …") and leaves the default.
int sendWindowSetting(const std::map<std::string, std::string>& settings);

// A sign-in, a sign-out or a purchase the worker sends: it starts only once
// everything before it was answered, and nothing after it starts before it
// was answered, so the server sees an account change, or money, in order.
bool isSendBarrier(const QueuedEvent& event);

}  // namespace VORA::Tracker
