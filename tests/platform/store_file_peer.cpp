// The other process of the store-file tests: holds one StoreFile and obeys
// one command per line of its input, answering each with one line.
//
//   open              StoreFile::openLocked(PATH): the result's number
//   create            StoreFile::create(PATH): the result's number
//   append TEXT       append(TEXT): "appended" or "failed"
//   close             close(): "closed"
//   exit              ends the process at once, with its file still held
//
// It prints "ready" first and ends at the end of its input.
//
// Usage: store_file_peer PATH
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/store_file.h"

namespace {

using VORA::Platform::StoreFile;

void answer(const std::string& line) { std::cout << line << std::endl; }

std::string numberOf(StoreFile::Result result) { return std::to_string(static_cast<int>(result)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: store_file_peer PATH\n";
        return 2;
    }
    const std::filesystem::path path = std::filesystem::u8path(argv[1]);
    StoreFile file;
    std::string reason;
    answer("ready");
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string command = line.substr(0, line.find(' '));
        if (command == "open") {
            answer(numberOf(StoreFile::openLocked(path, file, reason)));
        } else if (command == "create") {
            answer(numberOf(StoreFile::create(path, file, reason)));
        } else if (command == "append") {
            const std::string text = line.size() > 7 ? line.substr(7) : std::string();
            answer(file.append(text.data(), text.size()) ? "appended" : "failed");
        } else if (command == "close") {
            file.close();
            answer("closed");
        } else if (command == "exit") {
            std::_Exit(0);
        } else {
            answer("unknown " + command);
        }
    }
    return 0;
}
