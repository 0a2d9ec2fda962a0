#include <windows.h>

#include "tools/stop_request.h"

namespace vora_tools {
namespace {

HANDLE stopped = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    ::SetEvent(stopped);
    return TRUE;
}

}  // namespace

StopRequest::StopRequest() {
    stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

void StopRequest::wait() { ::WaitForSingleObject(stopped, INFINITE); }

}  // namespace vora_tools
