// Records every piece the logger hands to the debug output, in order, while
// it is alive. Only one may exist at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tessavine_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> pieces() const;
    // The pieces joined and cut at each line feed.
    std::vector<std::string> lines() const;
    void clear();

private:
    static void record(std::string_view piece, void* self);
    mutable std::mutex mutex_;
    std::vector<std::string> pieces_;
};

}  // namespace tessavine_test
