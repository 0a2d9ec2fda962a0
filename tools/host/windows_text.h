// Text conversions the Windows files of vora-host share: the system speaks
// UTF-16, the host UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace tessavine_host {

std::string utf8Of(const std::wstring& wide);
std::wstring wideOf(const std::string& text, UINT codePage);
// The system's message for an error code, with the code.
std::string systemErrorText(DWORD code);

}  // namespace tessavine_host
