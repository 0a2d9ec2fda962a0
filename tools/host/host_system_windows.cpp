// vora-host on Windows: file handles, the console's control handler,
// wide-character arguments and environment.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/windows/unique_handle.h"
#include "tools/host/host_system.h"
#include "tools/host/windows_text.h"

namespace tessavine_host {
namespace {

std::atomic<bool> interruptSeen{false};

BOOL WINAPI onConsoleInterrupt(DWORD) {
    interruptSeen = true;
    return TRUE;
}

void writeTo(HANDLE handle, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(left > 65536 ? 65536 : left);
        if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
    }
}

}  // namespace

const char* const kProgramSuffix = ".exe";

std::vector<std::string> startProcess(int, char**) {
    // Byte for byte, as on Linux: no CR added to the lines written.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // The arguments as UTF-8, whatever the console's code page.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf8Of(wide[i]));
    if (wide != nullptr) ::LocalFree(wide);
    return arguments;
}

// The relay writes to standard output itself: standard error stays ours.
void writeError(const std::string& text) { writeTo(::GetStdHandle(STD_ERROR_HANDLE), text); }

void writeOutput(const std::string& text) { writeTo(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

void watchInterrupts() { ::SetConsoleCtrlHandler(&onConsoleInterrupt, TRUE); }

bool interrupted() { return interruptSeen; }

void sleepFor(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (!interrupted()) {
        const auto now = Clock::now();
        if (now >= end) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        ::Sleep(static_cast<DWORD>(left > 50 ? 50 : (left < 1 ? 1 : left)));
    }
}

void useProxies(const std::string& httpProxy, const std::string& httpsProxy) {
    // Both the process's environment and the C runtime's copy of it: libcurl
    // may read either.
    ::SetEnvironmentVariableW(L"http_proxy", wideOf(httpProxy, CP_UTF8).c_str());
    ::SetEnvironmentVariableW(L"https_proxy", wideOf(httpsProxy, CP_UTF8).c_str());
    ::SetEnvironmentVariableW(L"no_proxy", nullptr);
    ::_putenv_s("http_proxy", httpProxy.c_str());
    ::_putenv_s("https_proxy", httpsProxy.c_str());
    ::_putenv_s("no_proxy", "");  // an empty value removes it
}

std::string ownFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path().u8string() + "\\";
        }
        name.resize(name.size() * 2);
    }
}

std::string makePrivateFolder(std::string& error) {
    // The user's own temporary folder; a name nobody else can have made.
    std::error_code failed;
    const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
    if (failed) {
        error = "cannot find the temporary folder: " + failed.message();
        return {};
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder =
            base / ("vora-host-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(folder, failed)) return folder.u8string();
        if (failed) break;
    }
    error = "cannot make a temporary folder in " + base.u8string() + (failed ? ": " + failed.message() : "");
    return {};
}

namespace {

// True unless the process is known to have ended.
bool processMayRun(DWORD pid) {
    VORA::Platform::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace

void removeLeftPrivateFolders() {
    // The folders are named vora-host-PID-NUMBER (makePrivateFolder).
    std::error_code failed;
    const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
    if (failed) return;
    const std::wstring prefix = L"vora-host-";
    for (std::filesystem::directory_iterator next(base, failed), end; !failed && next != end; next.increment(failed)) {
        const std::filesystem::directory_entry& entry = *next;
        const std::wstring name = entry.path().filename().wstring();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::wstring rest = name.substr(prefix.size());
        const auto dash = rest.find(L'-');
        if (dash == 0 || dash == std::wstring::npos || rest.find_first_not_of(L"0123456789-") != std::wstring::npos) {
            continue;
        }
        std::error_code ignored;
        if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
        const DWORD pid = static_cast<DWORD>(std::wcstoul(rest.substr(0, dash).c_str(), nullptr, 10));
        if (pid == ::GetCurrentProcessId() || processMayRun(pid)) continue;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

struct ScriptInput::Native {
    HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    // The script's file when there is one; standard input is not ours to close.
    VORA::Platform::UniqueHandle file;
};

std::unique_ptr<ScriptInput> ScriptInput::open(const std::string& path, std::string& error) {
    auto native = std::make_unique<Native>();
    if (!path.empty()) {
        native->file.reset(::CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!native->file) {
            error = systemErrorText(::GetLastError());
            return nullptr;
        }
        native->handle = native->file.get();
    }
    return std::unique_ptr<ScriptInput>(new ScriptInput(std::move(native)));
}

ScriptInput::ScriptInput(std::unique_ptr<Native> native) : native_(std::move(native)) {}

ScriptInput::~ScriptInput() = default;

bool ScriptInput::readMore() {
    char chunk[65536];
    DWORD got = 0;
    if (!::ReadFile(native_->handle, chunk, sizeof chunk, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        // A closed pipe is the end of the input.
        if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) failure_ = systemErrorText(error);
        return false;
    }
    if (got == 0) return false;
    buffer_.append(chunk, got);
    return true;
}

}  // namespace tessavine_host
