// Windows source of the IPv4 TCP table: the IP helper's GetTcpTable, sorted,
// into a buffer from the process heap that grows to the size the call asks
// for. The local port is in network byte order in the low 16 bits of its
// field.
#include "platform/tcp_table.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <new>

namespace VORA::Platform::TcpTable {
namespace {

// The table may grow between the call that sizes it and the call that
// reads it (a busy machine opens hundreds of connections a second): the
// buffer gets room to spare, and the table is asked for again a few times
// before that counts as failure.
constexpr int kReadAttempts = 4;

ULONG withRoomToSpare(ULONG size) { return size + size / 4 + 64 * sizeof(MIB_TCPROW); }

class HeapBuffer {
public:
    explicit HeapBuffer(ULONG size) : size_(size), data_(::HeapAlloc(::GetProcessHeap(), 0, size)) {
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~HeapBuffer() { ::HeapFree(::GetProcessHeap(), 0, data_); }
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    MIB_TCPTABLE* table() const { return static_cast<MIB_TCPTABLE*>(data_); }
    ULONG size() const { return size_; }

private:
    ULONG size_;
    void* data_;
};

std::uint16_t hostOrderPort(DWORD field) {
    const auto port = static_cast<std::uint16_t>(field & 0xFFFF);
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

}  // namespace

Snapshot read() {
    Snapshot snapshot;
    // An empty table: its entry count and one row.
    ULONG size = sizeof(MIB_TCPTABLE);
    for (int attempt = 0;; ++attempt) {
        HeapBuffer buffer(size);
        size = buffer.size();
        const ULONG result = ::GetTcpTable(buffer.table(), &size, TRUE);
        if (result == ERROR_INSUFFICIENT_BUFFER && attempt + 1 < kReadAttempts) {
            size = withRoomToSpare(size);
            continue;
        }
        if (result != NO_ERROR) {
            snapshot.error = static_cast<int>(result);
            return snapshot;
        }
        const MIB_TCPTABLE& table = *buffer.table();
        snapshot.localPorts.reserve(table.dwNumEntries);
        for (DWORD i = 0; i < table.dwNumEntries; ++i) {
            snapshot.localPorts.push_back(hostOrderPort(table.table[i].dwLocalPort));
        }
        return snapshot;
    }
}

}  // namespace VORA::Platform::TcpTable
