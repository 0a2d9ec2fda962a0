// Linux source of the IPv4 TCP table: /proc/net/tcp, one line per socket
// in the caller's network namespace after a heading line, for example
//   "   0: 0100007F:1F90 00000000:0000 0A ..."
// where the local address's port is hexadecimal in host byte order.
#include "platform/tcp_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

Snapshot read() {
    Snapshot snapshot;
    std::FILE* file = std::fopen("/proc/net/tcp", "re");
    if (file == nullptr) {
        snapshot.error = errno != 0 ? errno : EIO;
        return snapshot;
    }
    std::string line;
    bool heading = true;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        std::uint16_t port = 0;
        if (!heading && localPortOf(line, port)) snapshot.localPorts.push_back(port);
        heading = false;
        line.clear();
    }
    if (std::ferror(file)) snapshot.error = errno != 0 ? errno : EIO;
    std::fclose(file);
    if (snapshot.error != 0) snapshot.localPorts.clear();
    return snapshot;
}

}  // namespace VORA::Platform::TcpTable
