// A program of the build run as a child process: its own environment
// changes, standard output and error written to files, stopped and reaped by
// the destructor if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessavine_test {

struct ChildSetup {
    std::vector<std::string> arguments;  // arguments[0] is the program path
    // Set (or, with std::nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::filesystem::path output;  // standard output and error; /dev/null when empty
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildSetup& setup);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status, or -1 after the timeout (the child is then killed) or a
    // death by signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Asks the child to stop (SIGTERM) and waits for it.
    int stop();

private:
    pid_t pid_ = -1;
};

// Runs a program to its end and returns its exit status.
int runToEnd(const ChildSetup& setup);

}  // namespace tessavine_test
