// The machine's TCP table as each operating system gives it: every local
// port in use, IPv6 sockets included where a dual-stack listener can hold an
// IPv4 port.
#pragma once

#include <cstdint>
#include <vector>

namespace VORA::Platform::TcpTable {

struct Snapshot {
    int error = 0;  // the system's error code; 0 when the table was read
    std::vector<std::uint16_t> localPorts;  // one per entry, any state, host byte order
};

// Throws std::bad_alloc when memory runs out.
Snapshot read();

}  // namespace VORA::Platform::TcpTable
