// The process's environment variables, as the system holds them (on Windows
// the process's own block, which a host that sets a variable before loading
// the library changes, rather than the C runtime's copy of it).
#pragma once

#include <optional>
#include <string>

namespace VORA::Platform::Environment {

// The variable's value as UTF-8; nullopt when it is not set.
std::optional<std::string> value(const char* name);

}  // namespace VORA::Platform::Environment
