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
//   ipc_peer squat ID TAKE FOLDER...
//                         plays another user who takes the endpoints of the
//                         receiver ID before it opens them: first makes the
//                         folder TAKE open to all (unless TAKE is "-"), then
//                         listens on the abstract name the receiver once used
//                         and on its socket name in each FOLDER, prints
//                         "squatting <n>" (n: endpoints taken), and once its
//                         input ends exits with the number of connections it
//                         got (at most 100).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"
#include "platform/linux/ipc_transport_linux.h"
#include "platform/linux/write_all_posix.h"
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
    if (!VORA::Platform::writeAll(STDOUT_FILENO, text)) std::_Exit(3);
}

std::function<void(std::string)> reporter(const char* name) {
    return [name](std::string text) {
        writeOut(std::string(name) + " " + std::to_string(text.size()) + " " + std::to_string(copyLines.load()) +
                 "\n" + text + "\n");
    };
}

// Listens on `address` (of `length` bytes); the listening socket or -1.
int listenAt(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) return fd;
    ::close(fd);
    return -1;
}

int squat(long receiver, const std::string& take, const std::vector<std::string>& folders) {
    if (take != "-" && ::mkdir(take.c_str(), 0777) == 0) ::chmod(take.c_str(), 0777);
    const std::string name = VORA::Platform::IpcTransportLinux::socketName(receiver);
    std::vector<int> listeners;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int abstract =
        listenAt(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    if (abstract >= 0) listeners.push_back(abstract);
    for (const std::string& folder : folders) {
        sockaddr_un inFolder{};
        inFolder.sun_family = AF_UNIX;
        std::strncpy(inFolder.sun_path, (folder + "/" + name).c_str(), sizeof inFolder.sun_path - 1);
        const int fd = listenAt(inFolder, static_cast<socklen_t>(sizeof inFolder));
        if (fd >= 0) listeners.push_back(fd);
    }
    writeOut("squatting " + std::to_string(listeners.size()) + "\n");
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    int connections = 0;
    for (const int fd : listeners) {
        int connection;
        while ((connection = ::accept(fd, nullptr, nullptr)) >= 0) {
            ++connections;
            ::close(connection);
        }
    }
    return connections > 100 ? 100 : connections;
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
    if (argc >= 4 && std::strcmp(argv[1], "squat") == 0) {
        return squat(std::strtol(argv[2], nullptr, 10), argv[3], std::vector<std::string>(argv + 4, argv + argc));
    }
    return 2;
}
