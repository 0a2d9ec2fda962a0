// The other process of the lock-file tests: holds a LockFile on PATH and
// obeys one command per line of its input, answering each with one line.
//
//   open              opens PATH: "open", or "failed <error>"
//   try N             tryLock(N): "locked" or "busy"
//   lock N            lock(N): "locked", or "failed <error>"
//   unlock N          unlock(N): "unlocked"
//   openlocked N      answers "waiting", then replaces its file with
//                     openLocked(PATH, N): "locked", or "failed <error>"
//   named             stillNamed(): "named" or "unnamed"
//   remove            removeWhileLocked(): "removed", or "failed <error>"
//   close             close(): "closed"
//   exit              ends the process at once, with its locks still held
//   count N           N times: openLocked(PATH, 0), adds one to the number
//                     in PATH.count, and every third time removes the lock
//                     file before letting go, as its last user would:
//                     "counted", or "failed <error>"
//
// It prints "ready" first and ends at the end of its input.
//
// Usage: file_lock_peer PATH
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/file_lock.h"

namespace {

using VORA::Platform::LockFile;

void answer(const std::string& line) { std::cout << line << std::endl; }

std::string failed(const LockFile& file) { return "failed " + file.error(); }

// A read, change and write that loses counts unless the lock excludes.
std::string count(const std::filesystem::path& path, std::uint64_t times) {
    std::filesystem::path counter = path;
    counter += ".count";
    for (std::uint64_t i = 1; i <= times; ++i) {
        LockFile file = LockFile::openLocked(path, 0);
        if (!file.isOpen()) return failed(file);
        long value = 0;
        std::ifstream(counter) >> value;
        std::ofstream(counter, std::ios::trunc) << value + 1;
        if (i % 3 == 0 && !file.removeWhileLocked()) return failed(file);
    }
    return "counted";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: file_lock_peer PATH\n";
        return 2;
    }
    const std::filesystem::path path = std::filesystem::u8path(argv[1]);
    LockFile file;
    answer("ready");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        std::uint64_t offset = 0;
        words >> command >> offset;
        if (command == "open") {
            file = LockFile::open(path);
            answer(file.isOpen() ? "open" : failed(file));
        } else if (command == "try") {
            answer(file.tryLock(offset) ? "locked" : file.error().empty() ? "busy" : failed(file));
        } else if (command == "lock") {
            answer(file.lock(offset) ? "locked" : failed(file));
        } else if (command == "unlock") {
            file.unlock(offset);
            answer("unlocked");
        } else if (command == "openlocked") {
            answer("waiting");
            file = LockFile::openLocked(path, offset);
            answer(file.isOpen() ? "locked" : failed(file));
        } else if (command == "named") {
            answer(file.stillNamed() ? "named" : "unnamed");
        } else if (command == "remove") {
            answer(file.removeWhileLocked() ? "removed" : failed(file));
        } else if (command == "close") {
            file.close();
            answer("closed");
        } else if (command == "count") {
            answer(count(path, offset));
        } else if (command == "exit") {
            std::_Exit(0);
        } else {
            answer("unknown " + command);
        }
    }
    return 0;
}
