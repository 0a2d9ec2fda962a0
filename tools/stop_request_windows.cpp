#include <windows.h>

#include <string>

#include "tools/stop_request.h"

namespace tessavine_receiver {
namespace {

HANDLE stopped = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    ::SetEvent(stopped);
    return TRUE;
}

}  // namespace

StopRequest::StopRequest() {
    // Named after this process, so the program that started it can set it
    // too: a process without a console of its own gets no Ctrl-C to ask it
    // to stop (vora-host --receiver, tools/host/receiver_process_windows.cpp).
    const std::wstring name = L"Local\\attribution-receiver-stop-" + std::to_wstring(::GetCurrentProcessId());
    stopped = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

void StopRequest::wait() { ::WaitForSingleObject(stopped, INFINITE); }

}  // namespace tessavine_receiver
