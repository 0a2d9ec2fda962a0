// How each operating system carries one IPC message block from a sending
// process to the receiving one. The block format and the rules around it
// (process-id parsing, length limit, one callback) are in ipc.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace VORA::Platform::IpcTransport {

// Every message is one block of this size: the text, a NUL, then zeros.
constexpr std::size_t kBlockSize = 10000;

// Runs on the receiver's thread with the bytes of one block (at most
// kBlockSize); the sender waits until it has returned.
using BlockHandler = void (*)(std::string_view block);

// Starts receiving for this process. False when the endpoint cannot be set
// up; nothing is left running then.
bool startReceiver(BlockHandler handler);

// Stops receiving and joins the receiver's thread. Safe when not started.
// False only when called from the receiver's own thread, which then ends
// after the running handler returns.
bool stopReceiver();

// Delivers `block` to the process `processId` and waits until its handler
// has returned. Silent when that process does not receive or is not the
// caller's own user's.
void deliver(long processId, const std::string& block);

}  // namespace VORA::Platform::IpcTransport
