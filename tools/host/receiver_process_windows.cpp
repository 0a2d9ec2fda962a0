// The receiver on Windows: CreateProcessW, a named event to stop it, and
// WaitForSingleObject. A console program without a console of its own gets
// no polite request from the system, so the host sets the event the receiver
// waits on besides Ctrl-C; its name holds the receiver's process id.
#include <windows.h>

#include <utility>

#include "platform/windows/unique_handle.h"
#include "tools/command_line_quoting.h"
#include "tools/host/receiver_process.h"
#include "tools/host/windows_text.h"

namespace tessavine_host {
namespace {

using tessavine_command_line::appendQuoted;
using VORA::Platform::UniqueHandle;

// The receiver opens the same event for itself (tools/stop_request_windows.cpp).
std::wstring stopEventName(DWORD processId) {
    return L"Local\\attribution-receiver-stop-" + std::to_wstring(processId);
}

}  // namespace

struct ReceiverProcess::Native {
    UniqueHandle process;
    UniqueHandle stopEvent;
    int status = -1;  // once it has ended
};

ReceiverProcess::ReceiverProcess() : native_(std::make_unique<Native>()) {}

ReceiverProcess::~ReceiverProcess() { stop(); }

bool ReceiverProcess::spawn(const std::vector<std::string>& arguments, std::string& error) {
    std::wstring commandLine;
    for (const std::string& argument : arguments) {
        if (!commandLine.empty()) commandLine += L' ';
        appendQuoted(commandLine, wideOf(argument, CP_UTF8));
    }
    const std::wstring program = wideOf(arguments[0], CP_UTF8);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    // Suspended until its stop event exists, so it cannot miss it. Its own
    // process group: a Ctrl-C at the console reaches the host only, which
    // then stops the receiver itself, after the plug-in's last send.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &created)) {
        error = "cannot run " + arguments[0] + ": " + systemErrorText(::GetLastError());
        return false;
    }
    UniqueHandle process(created.hProcess);
    const UniqueHandle thread(created.hThread);
    native_->stopEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, stopEventName(created.dwProcessId).c_str()));
    if (!native_->stopEvent) {
        // It could only be killed, and would never report.
        error = "cannot make the receiver's stop event: " + systemErrorText(::GetLastError());
        ::TerminateProcess(process.get(), 1);
        return false;
    }
    native_->process = std::move(process);
    ::ResumeThread(thread.get());
    return true;
}

bool ReceiverProcess::running(int& status) {
    if (native_->process && ::WaitForSingleObject(native_->process.get(), 0) == WAIT_TIMEOUT) return true;
    if (native_->process) {
        DWORD code = 0;
        native_->status = ::GetExitCodeProcess(native_->process.get(), &code) ? static_cast<int>(code) : -1;
        native_->process.reset();
    }
    status = native_->status;
    return false;
}

void ReceiverProcess::requestStop() {
    if (native_->stopEvent) ::SetEvent(native_->stopEvent.get());
}

void ReceiverProcess::kill() {
    if (!native_->process) return;
    ::TerminateProcess(native_->process.get(), 1);
    ::WaitForSingleObject(native_->process.get(), INFINITE);
    native_->process.reset();
    native_->status = -1;
}

}  // namespace tessavine_host
