#include "fuzz/log_recorder.h"

#include <mutex>
#include <string_view>

#include "platform/debug_output.h"

namespace tessavine_fuzz {
namespace {

struct Piece {
    std::thread::id thread;
    std::string text;
};

// Never destroyed: worker threads of the library still log while it shuts
// down at exit.
std::mutex& recordMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<Piece>& pieces() {
    static auto* recorded = new std::vector<Piece>;
    return *recorded;
}

void record(std::string_view piece, void*) {
    std::lock_guard<std::mutex> lock(recordMutex());
    pieces().push_back({std::this_thread::get_id(), std::string(piece)});
}

}  // namespace

void recordLog() {
    recordMutex();
    pieces();
    VORA::Platform::DebugOutput::setPieceObserver(&record, nullptr);
}

void clearLog() {
    std::lock_guard<std::mutex> lock(recordMutex());
    pieces().clear();
}

std::string loggedText() {
    std::lock_guard<std::mutex> lock(recordMutex());
    std::string text;
    for (const Piece& piece : pieces()) text += piece.text;
    return text;
}

std::vector<std::string> loggedLinesOf(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(recordMutex());
    std::vector<std::string> lines;
    std::string current;
    for (const Piece& piece : pieces()) {
        if (piece.thread != thread) continue;
        for (const char c : piece.text) {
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

}  // namespace tessavine_fuzz
