// One vora-host session: the script read line by line, the plug-in loaded,
// every command checked and handed over, the plug-in let go at the end, and
// with --receiver a fresh attribution receiver around it all.
#pragma once

#include "tools/host/options.h"

namespace tessavine_host {

// The exit status of the session (ExitCode).
int runSession(const Options& options);

}  // namespace tessavine_host
