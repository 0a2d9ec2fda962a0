// Linux source of the TCP table: /proc/net/tcp and /proc/net/tcp6, one line
// per socket in the caller's network namespace after a heading line, for
// example
//   "   0: 0100007F:1F90 00000000:0000 0A ..."
// where the local address's port is hexadecimal in host byte order (the
// IPv6 table has longer addresses, written the same way).
#include "platform/tcp_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace VORA::Platform::TcpTable {
namespace {

bool localPortOf(const std::string& line, std::uint16_t& port) {
    // "sl: local remote ..." : the local address is the second field.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::size_t local = line.find_first_not_of(' ', colon + 1);
    if (local == std::string::npos) return false;
    const std::size_t portStart = line.find(':', local);
    const std::size_t localEnd = line.find(' ', local);
    if (portStart == std::string::npos || portStart > localEnd) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(line.c_str() + portStart + 1, &end, 16);
    if (end == line.c_str() + portStart + 1 || value > 0xFFFF) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Appends the local port of every line after the heading; the system's error
// code, 0 when the file was read whole.
int readTable(const char* path, std::vector<std::uint16_t>& ports) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    std::string line;
    bool heading = true;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        std::uint16_t port = 0;
        if (!heading && localPortOf(line, port)) ports.push_back(port);
        heading = false;
        line.clear();
    }
    const int error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);
    return error;
}

}  // namespace

Snapshot read() {
    Snapshot snapshot;
    snapshot.error = readTable("/proc/net/tcp", snapshot.localPorts);
    // A dual-stack IPv6 listener holds the IPv4 port as well, but only the
    // IPv6 table lists it. Without IPv6 the file is absent.
    if (snapshot.error == 0) {
        const int error = readTable("/proc/net/tcp6", snapshot.localPorts);
        if (error != ENOENT) snapshot.error = error;
    }
    if (snapshot.error != 0) snapshot.localPorts.clear();
    return snapshot;
}

}  // namespace VORA::Platform::TcpTable
