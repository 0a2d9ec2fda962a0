// Records every piece the logger hands to the debug output, in order, while
// it is alive. Only one may exist at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessavine_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> pieces() const;
    // The pieces joined.
    std::string text() const;
    // The pieces joined and cut at each line feed.
    std::vector<std::string> lines() const;
    // The same, of the pieces written on one thread only (say, the host's
    // thread, apart from what a worker logs meanwhile).
    std::vector<std::string> linesOf(std::thread::id thread) const;
    void clear();

private:
    static void record(std::string_view piece, void* self);
    mutable std::mutex mutex_;
    struct Piece {
        std::thread::id thread;
        std::string text;
    };
    std::vector<Piece> pieces_;
};

}  // namespace tessavine_test
