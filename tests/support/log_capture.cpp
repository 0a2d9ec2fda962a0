#include "tests/support/log_capture.h"

#include "platform/debug_output.h"

namespace tessavine_test {

LogCapture::LogCapture() { VORA::Platform::DebugOutput::setPieceObserver(&LogCapture::record, this); }

LogCapture::~LogCapture() { VORA::Platform::DebugOutput::setPieceObserver(nullptr, nullptr); }

void LogCapture::record(std::string_view piece, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->pieces_.emplace_back(piece);
}

std::vector<std::string> LogCapture::pieces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    std::string current;
    for (const std::string& piece : pieces()) {
        for (char c : piece) {
            if (c == '\n') {
                lines.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.clear();
}

}  // namespace tessavine_test
