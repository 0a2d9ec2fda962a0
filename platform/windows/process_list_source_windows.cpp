// Windows source of the process lookup: a tool-help snapshot of the running
// processes, whose entries carry the executable's file name without a path.
#include "platform/process_list_source.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::ProcessListSource {
namespace {

// Not the C runtime's case folding: the host's locale must not decide.
wchar_t asciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool equalIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return asciiLower(x) == asciiLower(y);
           });
}

}  // namespace

long findByExecutableName(const std::string& exeName) {
    if (exeName.empty()) return 0;
    const std::wstring wanted = WideText::fromUtf8(exeName);
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        const std::wstring name = WideText::upToNul(entry.szExeFile, sizeof entry.szExeFile / sizeof entry.szExeFile[0]);
        if (equalIgnoringAsciiCase(name, wanted)) return static_cast<long>(entry.th32ProcessID);
    }
    return 0;
}

}  // namespace VORA::Platform::ProcessListSource
