// Reads one host command message and calls the matching facade operation.
#pragma once

#include <map>
#include <string>

#include "core/json_value.h"

namespace VORA::Tracker {

// Parses and runs one command. Failures leave as exceptions; the entry
// function catches and logs them.
void dispatchCommand(const std::string& message);

// The settings map of "InitTracker": every member of the configuration whose
// name begins with "win:", that prefix removed, its value as text (a member
// that is not a string gives empty text).
std::map<std::string, std::string> settingsFromConfig(const Core::JsonValue& config);

// The member names a command is read by are made on first use and kept, as
// a host thread may still be inside a command while the process ends; the
// unload lets them go, once no command can run.
void releaseCommandNames();

}  // namespace VORA::Tracker
