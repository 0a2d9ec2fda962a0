// What vora-host does the same on every system: its options, its exit
// status, and how it reads a script line. The two hosts (vora_host.cpp with
// dlopen, vora_host_windows.cpp with LoadLibraryW) supply the rest.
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
    kExitInterrupted = 130,
};

// The mangled name the --log option calls.
constexpr const char* kSetCoreLogSymbol = "_ZN4VORA4Core6Logger10LogSetting17setUseVoraCoreLogEb";

struct Options {
    std::string plugin;  // set to the default plug-in by the caller
    std::string script;  // empty: standard input
    bool coreLog = false;
    bool quiet = false;
};

// How the system's host loads and unloads, for the usage text.
struct SystemWords {
    const char* load;          // "dlopen"
    const char* unloadStatus;  // the meaning of exit status 6
};

std::string usageText(const std::string& defaultPlugin, const SystemWords& words);

// Returns -1 when parsing went well, else the exit code; `help` is set when
// the usage text was asked for, `error` when parsing failed.
int parseOptions(int argc, char** argv, Options& options, bool& help, std::string& error);

std::string trim(const std::string& text);

struct ScriptLine {
    enum Kind { Skip, Sleep, Command, Bad } kind = Skip;
    double seconds = 0;  // Sleep
    std::string text;    // Command and Sleep: the trimmed line; Bad: why
};

// Classifies one raw line of a script (`number` counts from 1).
ScriptLine readScriptLine(const std::string& raw, int number);

}  // namespace vora_host
