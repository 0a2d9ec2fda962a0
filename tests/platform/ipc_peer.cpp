// The other process of the IPC tests.
//
//   ipc_peer receive      opens the receiver twice (callbacks "first" and
//                         "second"), prints "ready <n>" (n: open lines on the
//                         debug output), then for every message
//                         "<callback> <size> <copy lines so far>\n<text>\n".
//                         A line "close" on its input shuts the platform
//                         layer down as unload does, opens once more and
//                         prints "closed <n>"; the end of its input ends it.
//   ipc_peer receive cue  the same, but opens only once a line "open" has
//                         arrived on its input.
//   ipc_peer send ID SIZE sends SIZE bytes of 'n' to process ID.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/debug_output.h"
#include "platform/platform_shutdown.h"
#include "vora/platform/ipc.h"

namespace {

std::atomic<int> openLines{0};
std::atomic<int> copyLines{0};

void countPiece(std::string_view piece, void*) {
    if (piece.find("g_VORAWndHook is NULL") != std::string_view::npos) ++openLines;
    if (piece.find("Copy Data Called") != std::string_view::npos) ++copyLines;
}

void writeOut(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(n);
    }
}

std::function<void(std::string)> reporter(const char* name) {
    return [name](std::string text) {
        writeOut(std::string(name) + " " + std::to_string(text.size()) + " " + std::to_string(copyLines.load()) +
                 "\n" + text + "\n");
    };
}

}  // namespace

int main(int argc, char** argv) {
    VORA::Platform::DebugOutput::setPieceObserver(&countPiece, nullptr);
    const bool onCue = argc == 3 && std::strcmp(argv[2], "cue") == 0;
    if ((argc == 2 || onCue) && std::strcmp(argv[1], "receive") == 0) {
        if (onCue) {
            std::string cue;
            char c;
            while (::read(STDIN_FILENO, &c, 1) > 0 && c != '\n') cue += c;
            if (cue != "open") return 2;
        }
        VORA::Platform::Misc::ipcOpen(reporter("first"));
        VORA::Platform::Misc::ipcOpen(reporter("second"));
        writeOut("ready " + std::to_string(openLines.load()) + "\n");
        std::string line;
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == "close") {
                VORA::Platform::shutdown();
                VORA::Platform::Misc::ipcOpen(reporter("third"));
                writeOut("closed " + std::to_string(openLines.load()) + "\n");
            }
            line.clear();
        }
        VORA::Platform::shutdown();
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
        VORA::Platform::Misc::ipcSend(argv[2], std::string(std::strtoul(argv[3], nullptr, 10), 'n'));
        return 0;
    }
    return 2;
}
