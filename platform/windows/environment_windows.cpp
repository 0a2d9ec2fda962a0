#include "platform/environment.h"

#include <windows.h>

#include <exception>
#include <string>

#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::Environment {

std::optional<std::string> value(const char* name) {
    std::wstring wideName;
    try {
        wideName = WideText::fromUtf8(name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::wstring buffer(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length =
            ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Set but empty, or not set at all.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small: the length needed, its NUL included. The value may grow
        // meanwhile, so this is asked again.
        if (length >= buffer.size()) {
            buffer.assign(length, L'\0');
            continue;
        }
        buffer.resize(length);
        return WideText::toUtf8Replacing(buffer);
    }
}

}  // namespace VORA::Platform::Environment
