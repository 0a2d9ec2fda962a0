/*
 * Collects log pieces from whichever thread writes them and hands them back as copies. The
 * constructor registers record with the debug output, passing the object as context; record then
 * appends each piece with its thread's id under the mutex. Readers take the same mutex, and line
 * cutting works on the copies after it is released.
 */
#include "tests/support/log_capture.h"

#include "platform/debug_output.h"

namespace tessavine_test {

LogCapture::LogCapture() { VORA::Platform::DebugOutput::setPieceObserver(&LogCapture::record, this); }

LogCapture::~LogCapture() { VORA::Platform::DebugOutput::setPieceObserver(nullptr, nullptr); }

// Static, so it can serve as a plain callback; self is the pointer the constructor registered.
void LogCapture::record(std::string_view piece, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    // The view doesn't own its characters, so they are copied before the call returns.
    capture->pieces_.push_back({std::this_thread::get_id(), std::string(piece)});
}

std::vector<std::string> LogCapture::pieces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Piece& piece : pieces_) texts.push_back(piece.text);
    return texts;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const Piece& piece : pieces_) joined += piece.text;
    return joined;
}

namespace {

// A line may span pieces: "a", "b\nc" gives "ab" and "c". Empty lines are kept.
std::vector<std::string> splitLines(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    std::string current;
    for (const std::string& piece : pieces) {
        for (char c : piece) {
            if (c == '\n') {
                lines.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
    }
    // Text after the last line feed counts as a line, but "a\n" yields just "a".
    if (!current.empty()) lines.push_back(current);
    return lines;
}

}  // namespace

// Takes no lock here: pieces() locks the mutex, which isn't recursive.
std::vector<std::string> LogCapture::lines() const { return splitLines(pieces()); }

// Filters before joining, so another thread's piece can't land inside a line.
std::vector<std::string> LogCapture::linesOf(std::thread::id thread) const {
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Piece& piece : pieces_) {
            if (piece.thread == thread) texts.push_back(piece.text);
        }
    }
    return splitLines(texts);
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.clear();
}

}  // namespace tessavine_test
