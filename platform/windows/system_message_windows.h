// The system's text for an error code, for the reasons the Windows sources
// give their callers.
#pragma once

#include <windows.h>

#include <string>

namespace VORA::Platform {

// The message without its closing full stop, then the code:
// "Access denied (error 5)".
std::string systemMessage(DWORD error);

}  // namespace VORA::Platform
