// IPC by the window message WM_COPYDATA. The receiving side is a
// WH_CALLWNDPROC hook on the thread that opened it, so every WM_COPYDATA
// sent to a window of that thread reaches the handler before the window
// procedure sees it; that thread must own the process's first top-level
// window and run a message loop. The sender finds the first top-level window
// of the named process and sends the block with SendMessageW, which returns
// once the receiving thread has handled it.
//
// A window message carries nothing that tells the receiver who sent it; the
// desktop (only its user's processes reach its windows) and the system's
// integrity levels (a lower one cannot send this message to a higher one)
// are the receiver's protection, and the receiver does not widen them. The
// sender checks its side: it delivers only to a process of its own user.
#include "platform/ipc_transport.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "platform/windows/unique_handle.h"

namespace VORA::Platform {
namespace {

// Never destroyed: stopReceiver runs during unload.
struct Receiver {
    Base::Mutex mutex;
    Base::CondVar idle;
    UniqueWindowsHook hook GUARDED_BY(mutex);
    DWORD thread GUARDED_BY(mutex) = 0;  // the hooked thread
    UniqueHandle threadHandle GUARDED_BY(mutex);  // to see that it has ended
    IpcTransport::BlockHandler handler GUARDED_BY(mutex) = nullptr;
    int running GUARDED_BY(mutex) = 0;  // handler calls under way
};

Receiver& receiver() {
    static NeverDestroyed<Receiver> instance;
    return instance.get();
}

void handleCopyData(const COPYDATASTRUCT* data) {
    Receiver& r = receiver();
    IpcTransport::BlockHandler handler;
    {
        Base::MutexLock lock(r.mutex);
        // A call that was already on its way into the hook when it was removed.
        if (!r.hook || r.handler == nullptr) return;
        handler = r.handler;
        ++r.running;
    }
    // The block is cbData bytes at lpData, copied into this process by the
    // system for a sender elsewhere.
    const std::size_t size = data->lpData != nullptr ? data->cbData : 0;
    const char* bytes = size > 0 ? static_cast<const char*>(data->lpData) : "";
    try {
        handler(std::string_view(bytes, size));
    } catch (...) {
        // Nothing may unwind through the system's message dispatch.
    }
    Base::MutexLock lock(r.mutex);
    --r.running;
    r.idle.notifyAll();
}

bool hasEnded(HANDLE thread) { return thread != nullptr && ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

LRESULT CALLBACK callWindowProcedureHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code >= 0 && lParam != 0) {
        const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (message->message == WM_COPYDATA && message->lParam != 0) {
            handleCopyData(reinterpret_cast<const COPYDATASTRUCT*>(message->lParam));
        }
    }
    // The window procedure still sees the message.
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

struct WindowSearch {
    DWORD processId = 0;
    HWND found = nullptr;
};

// The process's first top-level window in Z order, visible or not, owned or
// not: the receiving thread owns it.
BOOL CALLBACK considerAnyWindowOfProcess(HWND window, LPARAM context) {
    WindowSearch& search = *reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != search.processId) return TRUE;
    search.found = window;
    return FALSE;
}

// The user the process runs as, as a copy of its token's user record.
std::vector<BYTE> tokenUser(HANDLE process) {
    UniqueHandle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
    return user;
}

bool runsAsSameUser(DWORD processId) {
    if (processId == ::GetCurrentProcessId()) return true;
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return false;
    const std::vector<BYTE> theirs = tokenUser(process.get());
    const std::vector<BYTE> ours = tokenUser(::GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return false;
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != 0;
}

}  // namespace

namespace IpcTransport {

bool startReceiver(BlockHandler handler) {
    Receiver& r = receiver();
    Base::MutexLock lock(r.mutex);
    if (r.hook) return true;
    // No module: the hook is for one thread of this process.
    UniqueWindowsHook hook(
        ::SetWindowsHookExA(WH_CALLWNDPROC, &callWindowProcedureHook, nullptr, ::GetCurrentThreadId()));
    if (!hook) return false;
    r.hook = std::move(hook);
    r.thread = ::GetCurrentThreadId();
    r.threadHandle.reset(::OpenThread(SYNCHRONIZE, FALSE, r.thread));
    r.handler = handler;
    return true;
}

bool stopReceiver() {
    Receiver& r = receiver();
    Base::MutexLock lock(r.mutex);
    if (!r.hook) return true;
    // Any thread of the process may remove it; a hooked thread that has
    // ended took its hook with it, and the removal then fails harmlessly.
    r.hook.reset();
    r.handler = nullptr;
    // The handler runs only on the hooked thread: there a running call is
    // the caller itself, which returns afterwards.
    bool stopped = r.running == 0;
    if (r.thread != ::GetCurrentThreadId()) {
        // At process exit the system has ended every other thread first; a
        // callback of a thread that is gone never returns and is not waited for.
        while (r.running > 0 && !hasEnded(r.threadHandle.get())) {
            r.idle.waitUntil(r.mutex, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
        stopped = true;
    }
    r.threadHandle.reset();
    return stopped;
}

void deliver(long processId, const std::string& block) {
    if (processId <= 0) return;
    WindowSearch search;
    search.processId = static_cast<DWORD>(processId);
    ::EnumWindows(&considerAnyWindowOfProcess, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) return;
    if (!runsAsSameUser(search.processId)) return;
    COPYDATASTRUCT data{};
    data.dwData = 0;
    data.cbData = static_cast<DWORD>(block.size());
    data.lpData = const_cast<char*>(block.data());
    ::SendMessageW(search.found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

}  // namespace IpcTransport
}  // namespace VORA::Platform
