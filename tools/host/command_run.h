// The program `vora-host --receiver -- COMMAND` runs in place of a script:
// started with this process's environment (where http_proxy already points
// at the receiver) and streams, and waited for. The system's part:
// command_run_posix.cpp (fork, execvp, waitpid) and command_run_windows.cpp
// (CreateProcessW).
#pragma once

#include <string>
#include <vector>

namespace tessavine_host {

struct CommandEnd {
    int status = 0;   // its exit status, or 128 + the signal that ended it
    std::string how;  // for the report: "exit status 3", "signal 9"
};

// Runs arguments[0] (looked up in PATH when it names no folder) with the rest
// as its arguments, until it ends. An interrupt of vora-host is passed on
// (POSIX: as SIGTERM; on Windows a console's Ctrl-C reaches both). False,
// with `error` set, when it could not be started.
bool runCommand(const std::vector<std::string>& arguments, CommandEnd& end, std::string& error);

}  // namespace tessavine_host
