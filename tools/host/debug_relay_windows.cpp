// The relay on Windows: the debugger-string service raises an exception in
// the calling thread for every piece of debug output, which a vectored
// handler of this process takes (as a debugger would) before the system looks
// for a debugger. Host lines and the plug-in's pieces go out through one lock.
// Without the relay (--quiet) the pieces go to the system's debugger output.
#include <windows.h>

#include <mutex>

#include "tools/host/debug_relay.h"
#include "tools/host/host_system.h"
#include "tools/host/windows_text.h"

#ifndef DBG_PRINTEXCEPTION_WIDE_C
#define DBG_PRINTEXCEPTION_WIDE_C 0x4001000AL
#endif

namespace tessavine_host {
namespace {

// One per process: the exception handler has no argument of its own.
std::mutex relayMutex;
RelayedLines relayed;

void relayPiece(const std::string& utf8) {
    std::lock_guard<std::mutex> lock(relayMutex);
    writeOutput(relayed.add(utf8));
}

// OutputDebugStringW raises DBG_PRINTEXCEPTION_WIDE_C (UTF-16) where the
// system has it, else OutputDebugStringA's DBG_PRINTEXCEPTION_C (the ANSI
// code page). Taken here, the system writes nothing more for the piece.
LONG CALLBACK takeDebugPiece(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    const auto length = static_cast<std::size_t>(record.ExceptionInformation[0]);
    const auto* text = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
    if (record.ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C && text != nullptr) {
        std::wstring wide(static_cast<const wchar_t*>(text), length);
        if (!wide.empty() && wide.back() == L'\0') wide.pop_back();
        relayPiece(utf8Of(wide));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record.ExceptionCode == DBG_PRINTEXCEPTION_C && text != nullptr) {
        std::string bytes(static_cast<const char*>(text), length);
        if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        relayPiece(utf8Of(wideOf(bytes, CP_ACP)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

struct DebugRelay::Native {
    PVOID handler = nullptr;
};

DebugRelay::DebugRelay() = default;

DebugRelay::~DebugRelay() { stop(); }

bool DebugRelay::start() {
    PVOID handler = ::AddVectoredExceptionHandler(1, &takeDebugPiece);
    if (handler == nullptr) return false;
    native_ = std::make_unique<Native>();
    native_->handler = handler;
    return true;
}

void DebugRelay::hostLine(const std::string& text) {
    if (!native_) return;
    std::lock_guard<std::mutex> lock(relayMutex);
    writeOutput(RelayedLines::hostLine(text));
}

void DebugRelay::stop() {
    if (!native_) return;
    // The plug-in stays in the process until it ends, but writes nothing more.
    ::RemoveVectoredExceptionHandler(native_->handler);
    native_.reset();
    std::lock_guard<std::mutex> lock(relayMutex);
    writeOutput(relayed.finish());
}

}  // namespace tessavine_host
