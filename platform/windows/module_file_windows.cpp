#include "platform/windows/module_file_windows.h"

namespace VORA::Platform::ModuleFile {
namespace {

// No file name the system gives is longer.
constexpr std::size_t kLongestPath = 32768;

}  // namespace

std::wstring fileName(HMODULE module) {
    // MAX_PATH first; a host that allows long paths can load modules from
    // deeper folders, and the buffer then grows until the name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        if (buffer.size() >= kLongestPath) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace VORA::Platform::ModuleFile
