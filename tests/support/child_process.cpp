// The reading side of ChildProcess that does not depend on the operating
// system: buffering and lines on top of readChunk.
#include "tests/support/child_process.h"

#include <utility>

namespace tessavine_test {

// An empty result can be a blank line or the end of output.
std::string ChildProcess::readLine() {
    std::size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) {
        if (!readChunk(std::nullopt)) {
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
    }
    std::string line = buffered_.substr(0, end);
    // Erasing one more than the line's length drops the line feed too: "ab\ncd" has end 2, gives
    // "ab" and leaves "cd".
    buffered_.erase(0, end + 1);
    return line;
}

std::optional<std::string> ChildProcess::readLineFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // readChunk returns false both when time ran out and at end of output; outputEnded_ tells
        // the two apart. Returning here leaves an unfinished line in buffered_. A line already
        // buffered is found before this check, even with a zero timeout.
        if (left.count() <= 0 || (!readChunk(left) && outputEnded_)) return std::nullopt;
    }
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

std::string ChildProcess::readBytes(std::size_t size) {
    // A chunk may bring more than was asked for; the surplus stays in buffered_ for the next read.
    while (buffered_.size() < size && readChunk(std::nullopt)) {
    }
    std::string bytes = buffered_.substr(0, size);
    buffered_.erase(0, bytes.size());
    return bytes;
}

std::string ChildProcess::readFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (!readChunk(left) && outputEnded_)) break;
    }
    std::string text;
    text.swap(buffered_);
    return text;
}

std::string ChildProcess::readAll() {
    // Blocks until the last holder of the pipe's write end has closed it, which may be a program
    // the child started.
    while (readChunk(std::nullopt)) {
    }
    std::string text;
    text.swap(buffered_);
    return text;
}

bool ChildProcess::hasOutputNow() {
    // Looking may move bytes into buffered_, where the next read finds them.
    return !buffered_.empty() || readChunk(std::chrono::milliseconds(0));
}

int runToEnd(const ChildSetup& setup) {
    ChildProcess child(setup);
    // The default timeout applies: a program that runs longer is killed and gives -1.
    return child.wait();
}

ChildSetup writingTo(std::vector<std::string> arguments, const std::filesystem::path& file,
                     std::map<std::string, std::optional<std::string>> environment) {
    ChildSetup setup;
    setup.arguments = std::move(arguments);
    setup.environment = std::move(environment);
    setup.output = Stream::File;
    setup.errors = Stream::File;
    setup.file = file;
    return setup;
}

}  // namespace tessavine_test
