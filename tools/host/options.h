// vora-host's command line and exit status, the same on every system.
#pragma once

#include <string>
#include <vector>

namespace tessavine_host {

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
    kExitLintFindings = 9,
    kExitCommandNotRun = 127,
    kExitInterrupted = 130,
};

struct Options {
    std::string plugin;  // set to the default plug-in by parseOptions
    std::string script;  // empty: standard input
    bool coreLog = false;
    bool quiet = false;
    bool strictLint = false;
    bool keepBackup = false;  // load the plug-in where it is, not a private copy
    bool receiver = false;
    std::string receiverPath;
    std::vector<std::string> receiverOptions;  // passed on as they stand
    // After "--": the program (and its arguments) run against the receiver
    // in place of a script; empty when a script is played.
    std::vector<std::string> command;
};

// Reads the arguments (arguments[0] is the program). Returns -1 when the
// session is to run, else the exit status: after --help (the usage text
// printed) or wrong usage (the reason printed).
int parseOptions(const std::vector<std::string>& arguments, Options& options);

std::string usageText();

}  // namespace tessavine_host
