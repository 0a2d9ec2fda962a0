// The command texts and JSON bodies the figures feed the tracker.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tessavine_bench {

// A typical "SendEvent" command of exactly 300 bytes; sequence varies one
// attribute without changing the length.
std::string sendEventCommand(unsigned sequence = 0);

// "InitTracker" for zone 0 (the loopback build's test endpoint) with the
// given "win:" settings, e.g. {"DeferScope", "ALL"}.
std::string initTrackerCommand(const std::map<std::string, std::string>& settings = {});

std::string signInCommand();
std::string signOutCommand();

// An event body of about the given size: nested attribute objects, an array
// of item records, texts (some not ASCII), integers, doubles and flags.
std::string eventBody(std::size_t approximateBytes);

}  // namespace tessavine_bench
