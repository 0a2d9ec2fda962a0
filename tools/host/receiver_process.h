// The attribution receiver that `vora-host --receiver` runs for one session:
// a process of its own on a port the system picks, which the plug-in reaches
// as its HTTP proxy. Stopping it makes it write its report and exit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessavine_host {

class ReceiverProcess {
public:
    ReceiverProcess() = default;
    ~ReceiverProcess();  // stops it if still running
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // Starts `program` listening as a proxy on a free port, with `options`
    // added, and waits until it listens. False, with `error` set, when it
    // could not start or ended before listening.
    bool start(const std::string& program, const std::vector<std::string>& options, std::string& error);

    std::uint16_t proxyPort() const { return proxyPort_; }

    // Asks it to end (SIGTERM) and waits; its exit status, or -1 when it
    // died by a signal or had to be killed.
    int stop();

private:
    int reap(bool wait);

    pid_t pid_ = -1;
    std::uint16_t proxyPort_ = 0;
    std::string folder_;
};

// The receiver installed or built next to this program.
std::string receiverBesideThisProgram();

}  // namespace tessavine_host
