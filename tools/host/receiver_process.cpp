/*
 * Runs the receiver as a child process and learns its port through a file. start() makes a private
 * folder, tells the child to write its ports file there and polls that file until a proxy port
 * appears. stop() asks the child to end, kills it if it lingers and removes the folder. Both poll
 * running(), which also yields the exit status. When the child ends early, start() leaves the
 * folder in place until stop() runs.
 */
#include "tools/host/receiver_process.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/host/host_system.h"

namespace tessavine_host {
namespace {

// The port it wrote as "proxy PORT" to its ports file; 0 while there is none.
std::uint16_t proxyPortIn(const std::filesystem::path& portsFile) {
    // A file that does not exist yet yields no lines, so polling too early gives 0.
    std::ifstream ports(portsFile);
    std::string line;
    while (std::getline(ports, line)) {
        std::istringstream fields(line);
        std::string zone;
        unsigned port = 0;
        // The unsigned is wider than the result, so 70000 is turned away here instead of being cut
        // to 4464.
        if (fields >> zone >> port && zone == "proxy" && port > 0 && port < 65536) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return 0;
}

}  // namespace

std::string receiverBesideThisProgram() {
    return ownFolder() + "attribution-receiver" + kProgramSuffix;
}

bool ReceiverProcess::start(const std::string& program, const std::vector<std::string>& options,
                            std::string& error) {
    folder_ = makePrivateFolder(error);
    if (folder_.empty()) return false;
    const std::filesystem::path portsFile = std::filesystem::u8path(folder_) / "ports";
    std::vector<std::string> arguments = {program, "--proxy-port", "0", "--ports-file", portsFile.u8string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (!spawn(arguments, error)) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        proxyPort_ = proxyPortIn(portsFile);
        if (proxyPort_ != 0) return true;
        int status = -1;
        if (!running(status)) {
            error = "the receiver ended before it listened (exit status " + std::to_string(status) + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "the receiver did not listen within 20 seconds";
    stop();
    return false;
}

int ReceiverProcess::stop() {
    int status = -1;
    // A process that has already ended skips the request and keeps its own exit status.
    if (running(status)) {
        requestStop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool still = true;
        // running() is asked before the clock, so `still` is a fresh answer when the deadline ends
        // the loop.
        while ((still = running(status)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (still) {
            kill();
            status = -1;
        }
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        const std::filesystem::path folder = std::filesystem::u8path(folder_);
        // The file goes first because remove() deletes a folder only when it is empty.
        std::filesystem::remove(folder / "ports", ignored);
        std::filesystem::remove(folder, ignored);
        folder_.clear();
    }
    return status;
}

}  // namespace tessavine_host
