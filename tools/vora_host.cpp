// vora-host: loads a tracker plug-in the way a host SDK does and hands it
// command messages, one JSON text per line, from a script or standard input.
// The same program on every system (tools/host/); what the system does is in
// the tools/host/*_posix.cpp, *_linux.cpp and *_windows.cpp files.
#include "tools/host/host_system.h"
#include "tools/host/options.h"
#include "tools/host/session.h"

int main(int argc, char** argv) {
    using namespace tessavine_host;
    const std::vector<std::string> arguments = startProcess(argc, argv);
    Options options;
    const int parsed = parseOptions(arguments, options);
    if (parsed >= 0) return parsed;
    watchInterrupts();
    return runSession(options);
}
