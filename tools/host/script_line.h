// How vora-host reads one line of a script: a command, a sleep, or nothing.
#pragma once

#include <string>

namespace tessavine_host {

std::string trim(const std::string& text);

struct ScriptLine {
    enum Kind { Skip, Sleep, Command, Bad } kind = Skip;
    double seconds = 0;  // Sleep
    std::string text;    // Command and Sleep: the trimmed line; Bad: why
};

// Classifies one raw line of a script (`number` counts from 1), taking its
// text.
ScriptLine readScriptLine(std::string&& raw, int number);

}  // namespace tessavine_host
