// Running the command on Windows: CreateProcessW (which looks the program up
// as a console does), then WaitForSingleObject. It shares the console: a
// Ctrl-C there reaches it as it reaches the host.
#include <windows.h>

#include "platform/windows/unique_handle.h"
#include "tools/command_line_quoting.h"
#include "tools/host/command_run.h"
#include "tools/host/windows_text.h"

namespace tessavine_host {

bool runCommand(const std::vector<std::string>& arguments, CommandEnd& end, std::string& error) {
    std::wstring commandLine;
    for (const std::string& argument : arguments) {
        if (!commandLine.empty()) commandLine += L' ';
        tessavine_command_line::appendQuoted(commandLine, wideOf(argument, CP_UTF8));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &created)) {
        error = systemErrorText(::GetLastError());
        return false;
    }
    const VORA::Platform::UniqueHandle process(created.hProcess);
    const VORA::Platform::UniqueHandle thread(created.hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    end.status = static_cast<int>(code);
    end.how = "exit status " + std::to_string(code);
    return true;
}

}  // namespace tessavine_host
