// Loading the plug-in with LoadLibraryW, as a Windows host does.
//
// Unloading: the plug-in keeps itself loaded from its first command until the
// process ends, so FreeLibrary only drops this host's reference and returns
// at once; the plug-in writes its backup file when this process exits. A
// watchdog ends the host with status 6 if FreeLibrary does not return.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/windows/unique_handle.h"
#include "tools/host/host_system.h"
#include "tools/host/options.h"
#include "tools/host/plugin_module.h"
#include "tools/host/windows_text.h"

namespace tessavine_host {
namespace {

constexpr DWORD kUnloadWatchdogMs = 5000;

struct Watchdog {
    VORA::Platform::UniqueHandle running;
    VORA::Platform::UniqueHandle done;
};

DWORD WINAPI watchUnload(void* argument) {
    auto* watchdog = static_cast<Watchdog*>(argument);
    ::SetEvent(watchdog->running.get());
    if (::WaitForSingleObject(watchdog->done.get(), kUnloadWatchdogMs) == WAIT_TIMEOUT) {
        writeError("vora-host: FreeLibrary did not return within 5 seconds; the plug-in hung while unloading\n");
        // ExitProcess would wait for the loader lock that FreeLibrary holds.
        ::TerminateProcess(::GetCurrentProcess(), kExitStayedLoaded);
    }
    return 0;
}

// FreeLibrary under a watchdog; the time it took, in milliseconds.
double unloadWatched(HMODULE library) {
    Watchdog watchdog;
    watchdog.running.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    watchdog.done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const VORA::Platform::UniqueHandle thread(::CreateThread(nullptr, 0, &watchUnload, &watchdog, 0, nullptr));
    // A thread starts under the loader lock, which FreeLibrary takes: the
    // watchdog must be past its start before the unload begins.
    if (thread) {
        const HANDLE started[] = {watchdog.running.get(), thread.get()};
        ::WaitForMultipleObjects(2, started, FALSE, INFINITE);
    }
    const auto start = std::chrono::steady_clock::now();
    ::FreeLibrary(library);
    const auto took = std::chrono::steady_clock::now() - start;
    ::SetEvent(watchdog.done.get());
    if (thread) ::WaitForSingleObject(thread.get(), INFINITE);
    return std::chrono::duration<double, std::milli>(took).count();
}

}  // namespace

// The plug-in next to this program.
std::string defaultPluginPath() { return ownFolder() + TESSAVINE_DEFAULT_PLUGIN; }

const LoaderTexts& loaderTexts() {
    static const LoaderTexts texts = {
        "LoadLibraryW",
        "FreeLibrary",
        "At end of input the plug-in is let go with FreeLibrary; it\n"
        "stays in the process until the process ends, and then writes what is still\n"
        "queued to its backup file.\n",
        "FreeLibrary did not return within 5 seconds (the plug-in hung while unloading)",
    };
    return texts;
}

PluginModule::~PluginModule() { unload(); }

bool PluginModule::load(const std::string& path, std::string& error) {
    // A full path: a bare name would make LoadLibraryW search the system's
    // folders.
    std::error_code ignored;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::u8path(path), ignored);
    path_ = full.u8string();
    HMODULE module = ::LoadLibraryW(full.c_str());
    if (module == nullptr) {
        error = systemErrorText(::GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<void*>(module);
    return true;
}

void* PluginModule::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

PluginModule::Unloaded PluginModule::unload() {
    Unloaded result;
    if (handle_ == nullptr) return result;
    char took[64];
    std::snprintf(took, sizeof took, "FreeLibrary returned after %.1f ms",
                  unloadWatched(static_cast<HMODULE>(handle_)));
    handle_ = nullptr;
    result.note = took;
    result.mappedUntilExit = true;
    return result;
}

}  // namespace tessavine_host
