// vora-host for Windows: loads a tracker plug-in with LoadLibraryW the way a
// host SDK does and hands it command messages, one JSON text per line, from
// a script or standard input. The script format, the options and the exit
// status are those of the Linux host (tools/host_script.h).
//
// By default every command sent is echoed ("host     > ...") and the
// plug-in's debug output is relayed line by line ("plug-in  | ..."), in the
// order it happened: the debugger-string service raises an exception in the
// calling thread for every piece, which a vectored handler of this process
// takes (as a debugger would) before the system looks for a debugger. With
// --quiet the pieces go to the system's debugger output.
//
// Unloading: the plug-in keeps itself loaded from its first command until the
// process ends, so FreeLibrary only drops this host's reference and returns
// at once; the plug-in writes its backup file when this process exits. A
// watchdog ends the host with status 6 if FreeLibrary does not return.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tools/host_script.h"
#include "vora/plugin_interface.h"

namespace {

using namespace vora_host;

constexpr DWORD kUnloadWatchdogMs = 5000;

struct Options {
    std::string plugin = TESSAVINE_DEFAULT_PLUGIN;
    std::string script;  // empty: standard input
    bool coreLog = false;
    bool quiet = false;
};

std::string usageText(const std::string& defaultPlugin) {
    return std::string("usage: vora-host [--plugin PATH] [--log] [--quiet] [SCRIPT]\n"
                       "\n"
                       "Loads a tracker plug-in with LoadLibraryW, resolves createVoraPluginInterface and\n"
                       "hands it one command message per line of SCRIPT (standard input when SCRIPT\n"
                       "is absent or -). At end of input the plug-in is let go with FreeLibrary; it\n"
                       "stays in the process until the process ends, and then writes what is still\n"
                       "queued to its backup file.\n"
           "\n"
           "Script lines:\n"
           "  {\"event\":...}      a command message, handed to the plug-in as it stands\n"
           "  sleep SECONDS      wait (fractions allowed), e.g. to let the worker send\n"
           "  # text, blank      skipped\n"
           "\n"
           "Options:\n"
           "  --plugin PATH      the plug-in to load (default: ") +
           defaultPlugin +
           ")\n"
           "  --log              switch the plug-in's core log on before the first command\n"
           "  --quiet            neither echo commands nor relay the plug-in's debug output\n"
           "  --help             this text\n"
           "\n"
           "Exit status:\n"
           "  0    every line was handled and the plug-in unloaded\n"
           "  1    wrong usage\n"
           "  2    the script cannot be read\n"
           "  3    the plug-in library cannot be loaded\n"
           "  4    a symbol the host needs is missing from the plug-in\n"
           "  5    a script line is malformed (the plug-in is still unloaded)\n"
           "  6    FreeLibrary did not return within 5 seconds (the plug-in hung while unloading)\n"
           "  130  interrupted (the plug-in is still unloaded)\n";
}

// Returns -1 when parsing went well, else the exit code; `help` is set when
// the usage text was asked for, `error` when parsing failed.
int parseOptions(int argc, char** argv, Options& options, bool& help, std::string& error) {
    bool haveScript = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return kExitOk;
        } else if (arg == "--plugin") {
            if (i + 1 >= argc) {
                error = "--plugin needs a path";
                return kExitUsage;
            }
            options.plugin = argv[++i];
        } else if (arg == "--log") {
            options.coreLog = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            error = "unknown option " + arg + " (see --help)";
            return kExitUsage;
        } else if (haveScript) {
            error = "only one script can be given (see --help)";
            return kExitUsage;
        } else {
            haveScript = true;
            options.script = arg == "-" ? "" : arg;
        }
    }
    return -1;
}


std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleInterrupt(DWORD) {
    interrupted = true;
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

void writeOut(const std::string& text) { writeTo(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

void fail(const std::string& message) {
    writeTo(::GetStdHandle(STD_ERROR_HANDLE), "vora-host: " + message + "\n");
}

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                          nullptr, nullptr);
    return text;
}

std::string systemError(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return utf8(text) + " (error " + std::to_string(code) + ")";
}

std::wstring wideOf(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// The relay: host lines and the plug-in's pieces go out through one lock,
// the pieces joined into lines.
class Relay {
public:
    void hostLine(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeOut("host     > " + text + "\n");
    }

    void piece(const std::string& utf8) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += utf8;
        std::size_t start = 0;
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
            flushLine(pending_.substr(start, end - start));
            start = end + 1;
        }
        pending_.erase(0, start);
    }

    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.empty()) flushLine(pending_);
        pending_.clear();
    }

private:
    static void flushLine(const std::string& line) {
        // The log's line breaks double up.
        if (line.find_first_not_of(" \t\r") != std::string::npos) writeOut("plug-in  | " + line + "\n");
    }

    std::mutex mutex_;
    std::string pending_;
};

Relay relay;

#ifndef DBG_PRINTEXCEPTION_WIDE_C
#define DBG_PRINTEXCEPTION_WIDE_C 0x4001000AL
#endif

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
        relay.piece(utf8(wide));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record.ExceptionCode == DBG_PRINTEXCEPTION_C && text != nullptr) {
        std::string bytes(static_cast<const char*>(text), length);
        if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        relay.piece(utf8(wideOf(bytes, CP_ACP)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Arguments as UTF-8, whatever the console's code page.
std::vector<std::string> commandLineArguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf8(wide[i]));
    if (wide != nullptr) ::LocalFree(wide);
    return arguments;
}

std::filesystem::path ownFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

// Reads lines from a file or standard input.
class LineReader {
public:
    explicit LineReader(HANDLE handle) : handle_(handle) {}

    bool next(std::string& line) {
        for (;;) {
            const auto end = buffer_.find('\n', start_);
            if (end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 1;
                return true;
            }
            if (eof_) {
                if (start_ >= buffer_.size()) return false;
                line.assign(buffer_, start_, std::string::npos);
                start_ = buffer_.size();
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[4096];
            DWORD got = 0;
            if (!::ReadFile(handle_, chunk, sizeof chunk, &got, nullptr)) {
                const DWORD error = ::GetLastError();
                // A closed pipe is the end of the input.
                if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) error_ = error;
                eof_ = true;
                continue;
            }
            if (got == 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, got);
        }
    }

    DWORD error() const { return error_; }

private:
    HANDLE handle_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
    DWORD error_ = 0;
};

void sleepFor(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (!interrupted) {
        const auto now = Clock::now();
        if (now >= end) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        ::Sleep(static_cast<DWORD>(left > 50 ? 50 : (left < 1 ? 1 : left)));
    }
}

struct Watchdog {
    HANDLE running = nullptr;
    HANDLE done = nullptr;
    HANDLE thread = nullptr;
};

DWORD WINAPI watchUnload(void* argument) {
    auto* watchdog = static_cast<Watchdog*>(argument);
    ::SetEvent(watchdog->running);
    if (::WaitForSingleObject(watchdog->done, kUnloadWatchdogMs) == WAIT_TIMEOUT) {
        fail("FreeLibrary did not return within 5 seconds; the plug-in hung while unloading");
        // ExitProcess would wait for the loader lock that FreeLibrary holds.
        ::TerminateProcess(::GetCurrentProcess(), kExitStayedLoaded);
    }
    return 0;
}

// FreeLibrary under a watchdog; the time it took, in milliseconds.
double unloadWatched(HMODULE library) {
    Watchdog watchdog;
    watchdog.running = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watchdog.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watchdog.thread = ::CreateThread(nullptr, 0, &watchUnload, &watchdog, 0, nullptr);
    // A thread starts under the loader lock, which FreeLibrary takes: the
    // watchdog must be past its start before the unload begins.
    if (watchdog.thread != nullptr) {
        const HANDLE started[] = {watchdog.running, watchdog.thread};
        ::WaitForMultipleObjects(2, started, FALSE, INFINITE);
    }
    const auto start = std::chrono::steady_clock::now();
    ::FreeLibrary(library);
    const auto took = std::chrono::steady_clock::now() - start;
    ::SetEvent(watchdog.done);
    if (watchdog.thread != nullptr) {
        ::WaitForSingleObject(watchdog.thread, INFINITE);
        ::CloseHandle(watchdog.thread);
    }
    ::CloseHandle(watchdog.done);
    ::CloseHandle(watchdog.running);
    return std::chrono::duration<double, std::milli>(took).count();
}

int run(const Options& options) {
    HANDLE script = ::GetStdHandle(STD_INPUT_HANDLE);
    bool ownScript = false;
    if (!options.script.empty()) {
        script = ::CreateFileW(std::filesystem::u8path(options.script).c_str(), GENERIC_READ,
                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (script == INVALID_HANDLE_VALUE) {
            fail("cannot read script " + options.script + ": " + systemError(::GetLastError()));
            return kExitScript;
        }
        ownScript = true;
    }
    auto hostLine = [&](const std::string& text) {
        if (!options.quiet) relay.hostLine(text);
    };
    // Before the plug-in is loaded: its first piece may come from its load.
    PVOID relayHandler = options.quiet ? nullptr : ::AddVectoredExceptionHandler(1, &takeDebugPiece);

    // A full path: a bare name would make LoadLibraryW search the system's
    // folders. The default plug-in is the one next to this program.
    std::error_code ignored;
    std::filesystem::path path = std::filesystem::u8path(options.plugin);
    if (options.plugin == TESSAVINE_DEFAULT_PLUGIN) path = ownFolder() / path;
    path = std::filesystem::absolute(path, ignored);
    HMODULE library = ::LoadLibraryW(path.c_str());
    if (library == nullptr) {
        fail("cannot load plug-in " + options.plugin + ": " + systemError(::GetLastError()));
        if (ownScript) ::CloseHandle(script);
        return kExitLibrary;
    }

    using CreateFn = VoraPluginInterface* (*)();
    auto create = reinterpret_cast<CreateFn>(
        reinterpret_cast<void*>(::GetProcAddress(library, "createVoraPluginInterface")));
    VoraPluginInterface* plugin = create ? create() : nullptr;
    if (plugin == nullptr || plugin->triggerEventCallback == nullptr) {
        ::FreeLibrary(library);
        fail(std::string("plug-in ") + options.plugin +
             (create ? " returned no usable interface record" : " has no symbol createVoraPluginInterface"));
        if (ownScript) ::CloseHandle(script);
        return kExitSymbol;
    }
    if (options.coreLog) {
        using SetLogFn = void (*)(bool);
        auto setLog = reinterpret_cast<SetLogFn>(
            reinterpret_cast<void*>(::GetProcAddress(library, kSetCoreLogSymbol)));
        if (setLog == nullptr) {
            ::FreeLibrary(library);
            fail("plug-in " + options.plugin + " has no symbol " + kSetCoreLogSymbol +
                 " (VORA::Core::Logger::LogSetting::setUseVoraCoreLog(bool)), needed by --log");
            if (ownScript) ::CloseHandle(script);
            return kExitSymbol;
        }
        hostLine("core log on");
        setLog(true);
    }

    int result = kExitOk;
    std::string badLine;
    LineReader reader(script);
    std::string raw;
    for (int number = 1; !interrupted && reader.next(raw); ++number) {
        const ScriptLine line = readScriptLine(raw, number);
        if (line.kind == ScriptLine::Skip) continue;
        if (line.kind == ScriptLine::Bad) {
            badLine = line.text;
            result = kExitBadLine;
            break;
        }
        hostLine(line.text);
        if (line.kind == ScriptLine::Sleep) {
            sleepFor(line.seconds);
            continue;
        }
        plugin->triggerEventCallback(line.text.c_str());
    }
    if (reader.error() != 0 && result == kExitOk) {
        badLine = "reading the script failed: " + systemError(reader.error());
        result = kExitScript;
    }
    if (ownScript) ::CloseHandle(script);
    if (interrupted && result == kExitOk) result = kExitInterrupted;

    hostLine("unload");
    char took[64];
    std::snprintf(took, sizeof took, "FreeLibrary returned after %.1f ms", unloadWatched(library));
    hostLine(took);
    // The plug-in stays in the process until it ends, but writes nothing more.
    if (relayHandler != nullptr) ::RemoveVectoredExceptionHandler(relayHandler);
    relay.finish();
    if (!badLine.empty()) fail(badLine);
    return result;
}

}  // namespace

int main() {
    // Byte for byte, as on Linux: no CR added to the lines written.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);

    std::vector<std::string> arguments = commandLineArguments();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    Options options;
    bool help = false;
    std::string error;
    const int parsed = parseOptions(static_cast<int>(arguments.size()), argv.data(), options, help, error);
    if (help) writeOut(usageText(TESSAVINE_DEFAULT_PLUGIN));
    if (!error.empty()) fail(error);
    if (parsed >= 0) return parsed;

    ::SetConsoleCtrlHandler(&onConsoleInterrupt, TRUE);
    return run(options);
}
