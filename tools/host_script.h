// What vora-host does the same on every system: its exit status and how it
// reads a script line. The two hosts (vora_host.cpp with dlopen,
// vora_host_windows.cpp with LoadLibraryW) supply the rest.
#pragma once

#include <string>

namespace vora_host {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitScript = 2,
    kExitLibrary = 3,
    kExitSymbol = 4,
    kExitBadLine = 5,
    kExitStayedLoaded = 6,
    kExitReceiverFailed = 7,
    kExitSessionDiffers = 8,
    kExitInterrupted = 130,
};

// The mangled name the --log option calls.
constexpr const char* kSetCoreLogSymbol = "_ZN4VORA4Core6Logger10LogSetting17setUseVoraCoreLogEb";

std::string trim(const std::string& text);

struct ScriptLine {
    enum Kind { Skip, Sleep, Command, Bad } kind = Skip;
    double seconds = 0;  // Sleep
    std::string text;    // Command and Sleep: the trimmed line; Bad: why
};

// Classifies one raw line of a script (`number` counts from 1).
ScriptLine readScriptLine(const std::string& raw, int number);

}  // namespace vora_host
