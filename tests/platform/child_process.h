// A helper program started by a test, with pipes to its standard input and
// output. The destructor kills and reaps it if the test has not.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessavine_test {

class ChildProcess {
public:
    struct User {
        uid_t uid;
        gid_t gid;
    };

    // Starts `arguments[0]` (a path) with the given arguments, as `user`
    // when one is given (the caller must be root).
    explicit ChildProcess(const std::vector<std::string>& arguments, std::optional<User> user = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reads up to the next line feed (not included); empty at end of output.
    std::string readLine();
    // Reads exactly `size` bytes, fewer only at end of output.
    std::string readBytes(std::size_t size);
    // True when output can be read at once, without waiting.
    bool hasOutputNow();

    void writeInput(const std::string& text);
    void closeInput();
    // Waits for the end of the process; its exit status as waitpid gives it.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool fillBuffer();
};

}  // namespace tessavine_test
