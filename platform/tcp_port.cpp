/*
 * Picks the lowest port from `start` up that is absent from one snapshot of the TCP table. The
 * port is not reserved, so the caller's bind can still fail.
 */
#include "vora/platform/tcp_port.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/tcp_table.h"

namespace VORA::Platform::Misc {

std::string getAvailableTCPPort(unsigned short start) {
    TcpTable::Snapshot table;
    try {
        table = TcpTable::read();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Error allocating memory\n");
    }
    if (table.error != 0) {
        char message[64];
        std::snprintf(message, sizeof message, "\tGetTcpTable failed with %d\n", table.error);
        throw std::runtime_error(message);
    }
    std::printf("\tNumber of entries: %d\n", static_cast<int>(table.localPorts.size()));

    std::vector<bool> used(65536, false);
    for (std::uint16_t port : table.localPorts) used[port] = true;
    // The counter is wider than a port: an unsigned short would wrap from 65535 to 0 and the loop
    // condition would stay true.
    for (unsigned int port = start; port <= 65535; ++port) {
        if (!used[port]) return std::to_string(port);
    }
    throw std::runtime_error("not found usable port");
}

}  // namespace VORA::Platform::Misc
