// The attribution receiver that `vora-host --receiver` runs for one session:
// a process of its own on a port the system picks, which the plug-in reaches
// as its HTTP proxy. Stopping it makes it write its report and exit. The
// starting, stopping and waiting are the system's: receiver_process_posix.cpp
// and receiver_process_windows.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessavine_host {

class ReceiverProcess {
public:
    ReceiverProcess();
    ~ReceiverProcess();  // stops it if still running
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // Starts `program` listening as a proxy on a free port, with `options`
    // added, and waits until it listens. False, with `error` set, when it
    // could not start or ended before listening.
    bool start(const std::string& program, const std::vector<std::string>& options, std::string& error);

    std::uint16_t proxyPort() const { return proxyPort_; }

    // Asks it to end and waits; its exit status, or -1 when it died or had
    // to be killed.
    int stop();

private:
    struct Native;  // the system's handle of the process
    // The system's part. Starts the process (arguments[0] is the program).
    bool spawn(const std::vector<std::string>& arguments, std::string& error);
    // Whether it is still running (false before it was started); once it has
    // ended, its exit status in `status`.
    bool running(int& status);
    // Asks it to write its report and end (SIGTERM on POSIX).
    void requestStop();
    // Ends it at once and reaps it.
    void kill();

    std::unique_ptr<Native> native_;
    std::uint16_t proxyPort_ = 0;
    std::string folder_;
};

// The receiver installed or built next to this program.
std::string receiverBesideThisProgram();

}  // namespace tessavine_host
