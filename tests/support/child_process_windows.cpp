// ChildProcess on Windows: CreateProcessW with a handle list, anonymous
// pipes, WaitForSingleObject and TerminateProcess.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/unique_handle.h"
#include "tests/support/child_process.h"
#include "tools/command_line_quoting.h"

namespace tessavine_test {
namespace {

using tessavine_command_line::appendQuoted;
using VORA::Platform::UniqueHandle;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": error " + std::to_string(::GetLastError()));
}

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The explicit length keeps a terminating NUL out of the count. A length of zero is an error
    // for this call, hence the early return above.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// This process's environment with the setup's changes, as the NUL-separated
// block CreateProcessW takes. Names compare without regard to case, as
// Windows compares them.
std::wstring environmentBlock(const ChildSetup& setup) {
    std::map<std::wstring, std::wstring> merged;  // upper-case name -> "Name=value"
    wchar_t* strings = ::GetEnvironmentStringsW();
    // Entries follow each other, each ended by a NUL; an empty entry ends the block.
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        const auto equals = text.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        // The key only decides which entries are the same; the stored text keeps the name's own
        // spelling. Setting PATH thus replaces an inherited Path instead of adding a second one.
        if (equals != std::wstring::npos) merged[upper(text.substr(0, equals))] = text;
    }
    if (strings != nullptr) ::FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : setup.environment) {
        const std::wstring wideName = wide(name);
        if (value) merged[upper(wideName)] = wideName + L"=" + wide(*value);
        else merged.erase(upper(wideName));
    }
    std::wstring block;
    // The map yields the entries sorted by upper-case name, the order Windows documents for such a
    // block.
    for (const auto& entry : merged) {
        block += entry.second;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Handles opened for the child, closed once it has its copies.
class ChildEnds {
public:
    HANDLE add(UniqueHandle handle) {
        if (!handle) fail("cannot open a stream for the child");
        handles_.push_back(std::move(handle));
        return handles_.back().get();
    }
    std::vector<HANDLE> all() const {
        std::vector<HANDLE> all;
        for (const UniqueHandle& handle : handles_) all.push_back(handle.get());
        return all;
    }

private:
    std::vector<UniqueHandle> handles_;
};

UniqueHandle openInheritable(const wchar_t* name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Sharing for read and write lets the test read the file, or another child append to it, while
    // this child holds it open.
    return UniqueHandle(::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A pipe whose child end (read or write) is inheritable and ours is not.
void makePipe(UniqueHandle& ours, UniqueHandle& theirs, bool childReads) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle read;
    UniqueHandle write;
    // Both ends start inheritable, since CreatePipe takes one setting for the pair; ours is
    // cleared below. A child with a copy of our write end would not see its input end.
    if (!::CreatePipe(read.put(), write.put(), &inherit, 0)) fail("CreatePipe");
    ours = std::move(childReads ? write : read);
    theirs = std::move(childReads ? read : write);
    ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

struct ChildProcess::Native {
    UniqueHandle process;
    DWORD id = 0;
    UniqueHandle input;   // our end of the child's standard input
    UniqueHandle output;  // our end of the child's output pipe
};

ChildProcess::ChildProcess(const ChildSetup& setup) : native_(std::make_unique<Native>()) {
    if (setup.arguments.empty()) throw std::invalid_argument("a child needs a program");
    if (setup.input == Stream::File) throw std::invalid_argument("a child's input cannot be a file");
    if (setup.user) throw std::invalid_argument("running a child as another user is POSIX only");

    std::wstring commandLine;
    for (const std::string& argument : setup.arguments) {
        if (!commandLine.empty()) commandLine += L' ';
        appendQuoted(commandLine, wide(argument));
    }
    std::wstring environment = environmentBlock(setup);

    // Closes our copies when the constructor ends, normally or by an exception. While this process
    // held the write end of the output pipe, readChunk could not see the end of output.
    ChildEnds childEnds;
    HANDLE nullInput = nullptr;
    HANDLE nullOutput = nullptr;
    HANDLE file = nullptr;
    HANDLE inputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (setup.input == Stream::Discard) nullInput = childEnds.add(openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
    if (setup.output == Stream::Discard || setup.errors == Stream::Discard) {
        nullOutput = childEnds.add(openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING));
    }
    if (setup.output == Stream::File || setup.errors == Stream::File) {
        // Append access without general write access makes writes land at the end of the file, so
        // output and errors can share it. OPEN_ALWAYS creates a missing file and keeps the content
        // of an existing one.
        file = childEnds.add(openInheritable(setup.file.c_str(), FILE_APPEND_DATA, OPEN_ALWAYS));
    }
    if (setup.input == Stream::Pipe) {
        UniqueHandle theirs;
        makePipe(native_->input, theirs, true);
        inputRead = childEnds.add(std::move(theirs));
    }
    if (setup.output == Stream::Pipe || setup.errors == Stream::Pipe) {
        UniqueHandle theirs;
        makePipe(native_->output, theirs, false);
        outputWrite = childEnds.add(std::move(theirs));
    }
    auto endFor = [&](Stream stream, DWORD standard) -> HANDLE {
        switch (stream) {
            case Stream::Discard: return standard == STD_INPUT_HANDLE ? nullInput : nullOutput;
            case Stream::Pipe: return standard == STD_INPUT_HANDLE ? inputRead : outputWrite;
            case Stream::File: return file;
            case Stream::Inherit: break;
        }
        // With STARTF_USESTDHANDLES set, all three handles are taken from the structure, so an
        // inherited stream must be named explicitly.
        return ::GetStdHandle(standard);
    };

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = endFor(setup.input, STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = endFor(setup.output, STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = endFor(setup.errors, STD_ERROR_HANDLE);

    // Only this child's own ends are inherited: a pipe of another child
    // started meanwhile must not stay open in this one.
    std::vector<HANDLE> inherited = childEnds.all();
    for (HANDLE standard : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                            startup.StartupInfo.hStdError}) {
        // CreateProcessW refuses a list that names a handle twice or holds one that is not
        // inheritable, so the test's own streams are added only after both checks. Output and
        // errors can be the same handle.
        if (standard != nullptr && standard != INVALID_HANDLE_VALUE &&
            std::find(inherited.begin(), inherited.end(), standard) == inherited.end()) {
            DWORD flags = 0;
            if (::GetHandleInformation(standard, &flags) && (flags & HANDLE_FLAG_INHERIT)) inherited.push_back(standard);
        }
    }
    // The first call is expected to fail: it only reports how many bytes the list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    DWORD creationFlags = CREATE_UNICODE_ENVIRONMENT;
    if (!inherited.empty() && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        // The attribute keeps a pointer to the handles, not a copy, so inherited must not change
        // until the process is created.
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                        inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            startup.lpAttributeList = list;
            creationFlags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }

    // With no separate program name, the first word of the command line is looked up in the
    // system's search order. The buffer must be writable, because CreateProcessW may modify it.
    PROCESS_INFORMATION process{};
    const BOOL created = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                                          environment.data(), nullptr, &startup.StartupInfo, &process);
    if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(list);
    if (!created) {
        // Saved first: closing the handles may change the last error that fail reports.
        const DWORD error = ::GetLastError();
        closeInput();
        native_->output.reset();
        ::SetLastError(error);
        fail("CreateProcessW " + setup.arguments[0]);
    }
    // Only the process is waited on: its first thread's handle goes at once.
    UniqueHandle(process.hThread).reset();
    native_->process.reset(process.hProcess);
    native_->id = process.dwProcessId;
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (native_->process) stop();
}

long ChildProcess::pid() const { return native_->process ? static_cast<long>(native_->id) : 0; }

bool ChildProcess::readChunk(std::optional<std::chrono::milliseconds> timeout) {
    // Sets the flag even when there is no pipe, so that readFor and readLineFor stop instead of
    // looping to their deadline.
    if (!native_->output || outputEnded_) {
        outputEnded_ = true;
        return false;
    }
    // Anonymous pipes cannot be waited on: with a timeout, look until
    // something is there.
    if (timeout) {
        const auto deadline = std::chrono::steady_clock::now() + *timeout;
        for (;;) {
            DWORD available = 0;
            // Fails once the write end is closed and the pipe is empty; ReadFile below then fails
            // too and records the end.
            if (!::PeekNamedPipe(native_->output.get(), nullptr, 0, nullptr, &available, nullptr)) break;  // ended
            if (available > 0) break;
            // Checked after the pipe, so a zero timeout still finds what is already there.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    char chunk[16384];
    DWORD got = 0;
    if (!::ReadFile(native_->output.get(), chunk, sizeof chunk, &got, nullptr) || got == 0) {
        outputEnded_ = true;
        return false;
    }
    buffered_.append(chunk, got);
    return true;
}

void ChildProcess::writeInput(const std::string& text) {
    std::size_t done = 0;
    while (native_->input && done < text.size()) {
        DWORD written = 0;
        // At most 1 MiB goes in one call, which also fits the size into a DWORD. Fewer bytes may
        // be taken, so the loop advances by written.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
        if (!::WriteFile(native_->input.get(), text.data() + done, chunk, &written, nullptr) || written == 0) {
            throw std::runtime_error("write to child failed");
        }
        done += written;
    }
}

void ChildProcess::closeInput() { native_->input.reset(); }

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!native_->process) return -1;
    // Waiting does not read the output pipe: a child that fills it stays blocked until the timeout
    // and is then killed.
    const DWORD waited = ::WaitForSingleObject(native_->process.get(),
                                               static_cast<DWORD>(std::max<std::int64_t>(0, timeout.count())));
    if (waited != WAIT_OBJECT_0) {
        kill();
        return -1;
    }
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(native_->process.get(), &code);
    // Giving up the handle marks the child as reaped: pid() is then 0 and a second wait gives -1.
    native_->process.reset();
    return known ? static_cast<int>(code) : -1;
}

int ChildProcess::stop() {
    // Windows has no polite request a console program without a console of
    // its own receives: the child is ended, as SIGTERM ends a program that
    // does not handle it.
    if (!native_->process) return -1;
    kill();
    return -1;
}

void ChildProcess::kill() {
    if (!native_->process) return;
    ::TerminateProcess(native_->process.get(), 1);
    ::WaitForSingleObject(native_->process.get(), INFINITE);
    // TerminateProcess only starts the ending; the wait above lets it complete before the handle
    // goes.
    native_->process.reset();
}

}  // namespace tessavine_test
