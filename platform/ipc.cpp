#include "vora/platform/ipc.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "platform/debug_output.h"
#include "platform/ipc_receiver.h"
#include "platform/ipc_transport.h"
#include "platform/module_lifetime.h"

namespace VORA::Platform::Misc {
namespace {

constexpr std::size_t kMaxTextLength = IpcTransport::kBlockSize - 1;

// Never destroyed: the receiver's thread may still run during unload until
// ipcClose is called.
struct ReceiveSide {
    Base::Mutex mutex;
    // Written under the lock, and only while the receiver is not running, so
    // its thread reads it without the lock.
    std::function<void(std::string)> callback;
    bool opened GUARDED_BY(mutex) = false;
};

ReceiveSide& receiveSide() {
    static NeverDestroyed<ReceiveSide> side;
    return side.get();
}

void onBlock(std::string_view block) {
    DebugOutput::writeNarrow("################   Copy Data Called ##############################\n");
    // The text ends at its NUL, or at the end of a block that has none.
    const std::string text(block.substr(0, block.find('\0')));
    const std::function<void(std::string)>& callback = receiveSide().callback;
    if (!callback) return;
    // A throwing callback must not end the receiver's thread.
    try {
        callback(text);
    } catch (...) {
        // The failure is the host's own; the next block is received as usual.
    }
}

// Process ids are read as a 32-bit long is on the platform the SDK grew
// up on, so the same texts fail the same way everywhere.
long parseProcessId(const std::string& processId) {
    const long id = std::stol(processId);
    if (id < INT32_MIN || id > INT32_MAX) throw std::out_of_range("stol");
    return id;
}

}  // namespace

void ipcOpen(std::function<void(std::string)> callback) {
    ReceiveSide& side = receiveSide();
    Base::MutexLock lock(side.mutex);
    if (side.opened) return;
    if (callback) side.callback = std::move(callback);
    // The receiver runs code of this library until the process ends.
    ModuleLifetime::keepLoadedUntilProcessExit();
    side.opened = IpcTransport::startReceiver(&onBlock);
    DebugOutput::writeNarrow("################       g_VORAWndHook is NULL ##############################\n");
}

void ipcSend(const std::string& processId, const std::string& text) {
    long id = 0;
    try {
        id = parseProcessId(processId);
    } catch (const std::invalid_argument& error) {
        DebugOutput::writeNarrow("ipc Send Test std::invalid_argument");
        DebugOutput::writeNarrow(error.what());
        return;
    } catch (const std::exception& error) {
        DebugOutput::writeNarrow("ipc Send Test std::exception");
        DebugOutput::writeNarrow(error.what());
        return;
    }
    if (text.size() > kMaxTextLength) return;
    std::string block(IpcTransport::kBlockSize, '\0');
    std::memcpy(block.data(), text.data(), text.size());
    IpcTransport::deliver(id, block);
}

void ipcClose() {
    {
        // Closed for good: a later ipcOpen must not start a receiver again.
        ReceiveSide& side = receiveSide();
        Base::MutexLock lock(side.mutex);
        side.opened = true;
    }
    // Outside the lock: a running callback may itself be calling ipcOpen.
    if (!IpcTransport::stopReceiver()) return;
    // The thread is gone, so the callback (host code) can be let go.
    ReceiveSide& side = receiveSide();
    Base::MutexLock lock(side.mutex);
    side.callback = nullptr;
}

}  // namespace VORA::Platform::Misc
